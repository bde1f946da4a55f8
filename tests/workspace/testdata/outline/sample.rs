pub struct Stack<T> {
    items: Vec<T>,
}

pub trait Sized2 {
    fn len(&self) -> usize;
}

impl<T> Stack<T> {
    pub fn new() -> Self {
        Stack { items: Vec::new() }
    }

    pub fn push(&mut self, v: T) {
        self.items.push(v);
    }
}

macro_rules! square {
    ($x:expr) => {
        $x * $x
    };
}

mod tests {}
