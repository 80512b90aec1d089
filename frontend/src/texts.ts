// The page's global text lookup. Until the interface texts are loaded it
// answers every key with the key itself.

export type TextValues = Record<string, string | number | boolean | null | undefined>;

type Lookup = (key: string, values?: TextValues) => string;

let lookup: Lookup = (key) => key;

export function t(key: string, values?: TextValues): string {
  return lookup(key, values);
}

// For the text layer: installs the real lookup once the tables are built.
export function setTextLookup(next: Lookup): void {
  lookup = next;
}
