// The eight named colours of folders, labels and recording types.

export interface PaletteColor {
  name: string;
  dot: string;
  // Chip background and text; slate's chip uses the neutral surface instead.
  light: { background: string; text: string } | null;
  dark: { background: string; text: string } | null;
}

export const ColorPalette: readonly PaletteColor[] = [
  { name: 'slate', dot: '#94a3b8', light: null, dark: null },
  { name: 'teal', dot: '#1f9e98', light: { background: '#e1f4f2', text: '#16706b' }, dark: { background: '#123230', text: '#7fd8d1' } },
  { name: 'blue', dot: '#3b82f6', light: { background: '#e3efff', text: '#1f5fbf' }, dark: { background: '#16284a', text: '#9cc2ff' } },
  { name: 'violet', dot: '#8b5cf6', light: { background: '#efe7ff', text: '#5b3cc4' }, dark: { background: '#2a1f4a', text: '#c4b1ff' } },
  { name: 'pink', dot: '#ec4899', light: { background: '#fde7f3', text: '#a3236a' }, dark: { background: '#3a1730', text: '#f5a3cf' } },
  { name: 'red', dot: '#ef4444', light: { background: '#fde8e8', text: '#b42318' }, dark: { background: '#3a1616', text: '#f5a3a3' } },
  { name: 'amber', dot: '#f59e0b', light: { background: '#fff1dc', text: '#9a5a00' }, dark: { background: '#33240f', text: '#f5c26b' } },
  { name: 'green', dot: '#22c55e', light: { background: '#e3f6ec', text: '#167a4a' }, dark: { background: '#123024', text: '#8fe0b5' } },
];

/** The palette entry of a colour name; an unknown or missing name is slate. */
export function paletteColor(name: string | null | undefined): PaletteColor {
  return ColorPalette.find((c) => c.name === name) ?? ColorPalette[0];
}

/** A colour drawn evenly from the seven that are not slate. */
export function randomLabelColor(random: () => number = Math.random): string {
  const choices = ColorPalette.slice(1);
  const i = Math.min(choices.length - 1, Math.floor(random() * choices.length));
  return choices[i].name;
}

/** The chip's CSS variables: the stylesheet picks light or dark by the theme. */
export function chipStyle(name: string | null | undefined): Record<string, string> {
  const c = paletteColor(name);
  if (!c.light || !c.dark) return {};
  return {
    '--chip-bg': c.light.background,
    '--chip-fg': c.light.text,
    '--chip-bg-dark': c.dark.background,
    '--chip-fg-dark': c.dark.text,
  };
}
