// The phone's on-screen keyboard. While the user types in a text field on a
// touch screen the bottom tab bar is hidden (it would take room from the
// messages), and the visual viewport's height is published as
// --viewport-height so the shell ends above the keyboard in browsers that
// overlay it instead of resizing the page.

const typingTags = new Set(['TEXTAREA', 'INPUT']);
const nonTextInputs = new Set(['checkbox', 'radio', 'button', 'submit', 'reset', 'file', 'range', 'color', 'image']);

export function isTextField(el: Element | null): boolean {
  if (!el || !typingTags.has(el.tagName)) return (el as HTMLElement | null)?.isContentEditable === true;
  return el.tagName === 'TEXTAREA' || !nonTextInputs.has((el as HTMLInputElement).type);
}

// Height the keyboard (or any overlay) takes from the bottom of the layout
// viewport, in CSS pixels.
export function keyboardInset(innerHeight: number, vv: { height: number; offsetTop: number } | null): number {
  if (!vv) return 0;
  return Math.max(0, Math.round(innerHeight - vv.height - vv.offsetTop));
}

export function watchKeyboard(): () => void {
  const root = document.documentElement;
  const touch = window.matchMedia('(pointer: coarse)');
  const vv = window.visualViewport ?? null;
  const update = () => {
    const inset = keyboardInset(window.innerHeight, vv);
    const typing = touch.matches && isTextField(document.activeElement);
    root.classList.toggle('keyboard-open', typing || inset > 120);
    if (vv && inset > 0) root.style.setProperty('--viewport-height', `${Math.round(vv.height)}px`);
    else root.style.removeProperty('--viewport-height');
  };
  // The tab bar comes back a moment after the field lost focus: a tap
  // that blurred it must not see the page move under the finger before it
  // ends.
  const later = () => setTimeout(update, 300);
  const focused = () => (isTextField(document.activeElement) ? update() : later());
  vv?.addEventListener('resize', update);
  vv?.addEventListener('scroll', update);
  document.addEventListener('focusin', focused);
  document.addEventListener('focusout', later);
  update();
  return () => {
    vv?.removeEventListener('resize', update);
    vv?.removeEventListener('scroll', update);
    document.removeEventListener('focusin', focused);
    document.removeEventListener('focusout', later);
  };
}
