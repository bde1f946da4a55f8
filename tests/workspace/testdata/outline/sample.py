"""A small module with the usual kinds of definitions."""
import os

MAX_ITEMS = 10


class Store:
    """Keeps items."""

    def __init__(self, path):
        self.path = path

    def add(self, item):
        if len(item) > MAX_ITEMS:
            raise ValueError("too many")
        return os.path.join(self.path, item)


def helper(x):
    def inner(y):
        return y * 2
    return inner(x)


async def fetch(url):
    return url
