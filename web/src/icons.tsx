// The interface's one icon set: 24-unit line icons drawn for this client,
// stroked in the current text colour.
import type { SVGAttributes } from 'preact';

const paths = {
  chat: 'M4 5.5A2.5 2.5 0 0 1 6.5 3h11A2.5 2.5 0 0 1 20 5.5v8a2.5 2.5 0 0 1-2.5 2.5H10l-4.5 4v-4A1.5 1.5 0 0 1 4 14.5z M8 8.5h8 M8 12h5',
  files: 'M3.5 7A2 2 0 0 1 5.5 5h4l2 2.5h7A2 2 0 0 1 20.5 9.5v8a2 2 0 0 1-2 2h-13a2 2 0 0 1-2-2z',
  git: 'M7 4.5v10 M7 14.5a2.5 2.5 0 1 0 0 5 2.5 2.5 0 0 0 0-5z M17 4a2.5 2.5 0 1 0 0 5 2.5 2.5 0 0 0 0-5z M17 9c0 4-4 4.5-9.2 6.2',
  tasks: 'M12 3.5a8.5 8.5 0 1 0 0 17 8.5 8.5 0 0 0 0-17z M12 7.5V12l3 2',
  more: 'M5 12h.01 M12 12h.01 M19 12h.01',
  terminal: 'M3.5 5.5A2 2 0 0 1 5.5 3.5h13a2 2 0 0 1 2 2v13a2 2 0 0 1-2 2h-13a2 2 0 0 1-2-2z M7.5 9l3 3-3 3 M12.5 15.5h4',
  search: 'M10.5 4a6.5 6.5 0 1 0 0 13 6.5 6.5 0 0 0 0-13z M15.5 15.5 20 20',
  ports: 'M9 3.5v4 M15 3.5v4 M6.5 7.5h11v3a5.5 5.5 0 0 1-11 0z M12 16v4.5',
  settings: 'M4 6.5h9 M17 6.5h3 M4 12h3 M11 12h9 M4 17.5h11 M19 17.5h1 M15 4.5v4 M9 10v4 M17 15.5v4',
  agents: 'M12 3.5l1.6 3.9 4.2.3-3.2 2.7 1 4.1L12 12.3l-3.6 2.2 1-4.1-3.2-2.7 4.2-.3z M5 20.5c1.2-2.6 3.9-4 7-4s5.8 1.4 7 4',
  folder: 'M3.5 7A2 2 0 0 1 5.5 5h4l2 2.5h7A2 2 0 0 1 20.5 9.5v8a2 2 0 0 1-2 2h-13a2 2 0 0 1-2-2z',
  offline: 'M3 3l18 18 M8.5 16.5a5 5 0 0 1 7 0 M5 12.5a10 10 0 0 1 5.5-2.8 M14.5 9.9A10 10 0 0 1 19 12.5 M2 8.8a15 15 0 0 1 4.6-2.9 M11 5a15 15 0 0 1 11 3.8 M12 20h.01',
  eye: 'M2.5 12S6 5.5 12 5.5 21.5 12 21.5 12 18 18.5 12 18.5 2.5 12 2.5 12z M12 9a3 3 0 1 0 0 6 3 3 0 0 0 0-6z',
  eyeOff: 'M3 3l18 18 M10.6 6.1A9 9 0 0 1 12 5.5c6 0 9.5 6.5 9.5 6.5a16 16 0 0 1-2.7 3.5 M6.6 6.9C3.9 8.7 2.5 12 2.5 12S6 18.5 12 18.5a9 9 0 0 0 4.3-1.1 M9.9 9.9a3 3 0 0 0 4.2 4.2',
  chevron: 'M9 5.5 15.5 12 9 18.5',
  alert: 'M12 3.5a8.5 8.5 0 1 0 0 17 8.5 8.5 0 0 0 0-17z M12 8v5 M12 16h.01',
  plus: 'M12 5v14 M5 12h14',
  close: 'M6 6l12 12 M18 6 6 18',
  back: 'M15 5.5 8.5 12 15 18.5',
  play: 'M8 5.5v13l10.5-6.5z',
  copy: 'M9 9h10.5v10.5H9z M15 9V4.5H4.5V15H9',
  bot: 'M6 8.5h12a2 2 0 0 1 2 2V17a2 2 0 0 1-2 2H6a2 2 0 0 1-2-2v-6.5a2 2 0 0 1 2-2z M12 8.5V5 M12 5h.01 M9 13h.01 M15 13h.01 M9.5 16h5',
  attach: 'M20 11.5l-7.8 7.8a5 5 0 0 1-7.1-7.1l8.1-8.1a3.3 3.3 0 0 1 4.7 4.7l-8.1 8.1a1.7 1.7 0 0 1-2.4-2.4l7.4-7.4',
  file: 'M6 3.5h8l4.5 4.5v12.5H6z M14 3.5V8h4.5',
  image: 'M4 5h16v14H4z M4 16l5-5 4 4 2.5-2.5L20 17 M15.5 8.5h.01',
  check: 'M5 12.5l4.5 4.5L19 7.5',
  up: 'M12 19V5 M6 11l6-6 6 6',
  down: 'M12 5v14 M6 13l6 6 6-6',
  pause: 'M8 5.5v13 M16 5.5v13',
  speaker: 'M4 9.5h3.5L12 5.5v13l-4.5-4H4z M15.5 9a4 4 0 0 1 0 6 M18 6.5a7.5 7.5 0 0 1 0 11',
} as const;

export type IconName = keyof typeof paths;

export function Icon({ name, size = 24, ...rest }: { name: IconName; size?: number } & SVGAttributes<SVGSVGElement>) {
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      stroke-width={name === 'more' ? 3 : 1.8}
      stroke-linecap="round"
      stroke-linejoin="round"
      aria-hidden="true"
      focusable="false"
      {...rest}
    >
      <path d={paths[name]} />
    </svg>
  );
}

// The same drawing as markup, for HTML built outside components (rendered
// Markdown).
export function iconMarkup(name: IconName, size = 18): string {
  return `<svg width="${size}" height="${size}" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" focusable="false"><path d="${paths[name]}"/></svg>`;
}

// The application's logo, the same drawing as the installed icons.
export function Logo({ size = 64 }: { size?: number }) {
  return <img src="/assets/logo-128.png" width={size} height={size} alt="" class="logo" />;
}
