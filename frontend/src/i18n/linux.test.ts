import { afterAll, describe, expect, it } from 'vitest';
import { bundledSources, buildTable, initTexts, t, type TextTree } from '.';

function leaves(tree: TextTree, prefix = '', out = new Map<string, string>()): Map<string, string> {
  for (const [key, value] of Object.entries(tree)) {
    const path = prefix === '' ? key : `${prefix}.${key}`;
    if (typeof value === 'string') out.set(path, value);
    else leaves(value, path, out);
  }
  return out;
}

const names = (text: string) => [...text.matchAll(/\{\{\s*(\w+)\s*\}\}/g)].map((m) => m[1]).sort();
const sources = bundledSources();

// The names of macOS things, whatever their case (the settings' search words are lower
// case); "Mac" and "Dock" only as whole words, so "Macht" and "Docker" pass.
const MAC_WORDS =
  /⌘|⌥|Finder|Touch ID|menu bar|Menüleiste|System Settings|Systemeinstellungen|keychain|Schlüsselbund|FileVault|macOS|(?<!\p{L})(?:Mac|Dock)(?!\p{L})/iu;
// Mac things named by common words, which count only as the catalogue writes them; German
// adds its own for the same settings. "fn" is the key, not a part of a package name such as
// accessor-fn.
const MAC_NAMES = /(?<![\w-])fn(?![\w-])|\bPages\b|Accessibility|Bedienungshilfen|Input Monitoring|Eingabeüberwachung/;
const namesMacThing = (text: string) => MAC_WORDS.test(text) || MAC_NAMES.test(text);

afterAll(() => {
  initTexts('en');
});

describe('the Linux overlay', () => {
  const overlay = { en: leaves(sources.en.linux!), de: leaves(sources.de.linux!) };
  const catalogue = { en: leaves(buildTable(sources.en)), de: leaves(buildTable(sources.de)) };

  it('has the same keys in both languages', () => {
    expect([...overlay.de.keys()].sort()).toEqual([...overlay.en.keys()].sort());
  });

  it.each(['en', 'de'] as const)('replaces only %s catalogue texts, with the same placeholders', (language) => {
    for (const [key, text] of overlay[language]) {
      if (key.startsWith('linux.')) continue;
      for (const lang of ['en', 'de'] as const) {
        expect(catalogue[lang].has(key), `${lang} catalogue has ${key}`).toBe(true);
        expect(names(text), key).toEqual(names(catalogue[lang].get(key)!));
      }
    }
  });

  it.each(['en', 'de'] as const)('names no Mac thing in %s', (language) => {
    for (const [key, text] of overlay[language]) {
      expect(namesMacThing(text), `${key}: ${text}`).toBe(false);
    }
  });

  it('matches Mac words whatever their case, short ones only whole', () => {
    const named = ['security lock touch id password', 'devices block id mac', 'Deinem Mac-Passwort', 'Menüleiste'];
    const plain = ['Das macht nichts.', 'Machine, Docker, Emacs', 'pages of notes', 'accessibility'];
    expect(named.filter((text) => !namesMacThing(text))).toEqual([]);
    expect(plain.filter(namesMacThing)).toEqual([]);
  });

  it.each(['en', 'de'] as const)('covers every %s catalogue text that names a Mac thing', (language) => {
    const missing = [...catalogue[language]]
      .filter(([key, text]) => namesMacThing(text) && !overlay[language].has(key))
      .map(([key]) => key);
    expect(missing).toEqual([]);
  });

  it.each([
    ['en', 'Linux x86_64', 'With login password'],
    ['de', 'Linux x86_64', 'Mit Anmeldepasswort'],
    ['en', 'MacIntel', 'With Touch ID'],
    ['de', 'MacIntel', 'Mit Touch ID'],
  ] as const)('%s on %s: folders.touch_id reads %j', (language, platform, want) => {
    initTexts(language, sources, platform);
    expect(t('folders.touch_id')).toBe(want);
  });

  it('keeps the catalogue texts the overlay does not name', () => {
    initTexts('en', sources, 'Linux x86_64');
    expect(t('folders.unlock')).toBe('Unlock');
    expect(t('search.shortcut_hint')).toBe('Ctrl+K');
    expect(t('ask.shortcut_hint')).toBe('Ctrl+J');
  });
});
