import i18next, { type i18n as I18n } from 'i18next';
import { initReactI18next } from 'react-i18next';
import { isMacPlatform } from '../platform';
import { setTextLookup, type TextValues } from '../texts';

export type Language = 'en' | 'de';

/** One text table: sections of texts and nested groups. */
export interface TextTree {
  [key: string]: string | TextTree;
}

/**
 * Where a language's table comes from: the core bundle, the part files by
 * file name, and the overlay that names Linux things in place of the Mac's.
 */
export interface TextSources {
  core: TextTree;
  parts: Record<string, TextTree>;
  linux?: TextTree;
}

// The core's own documents; the front-end shares them rather than keeping a copy.
const coreFiles = import.meta.glob<TextTree>('../../../i18n/*/core.json', { eager: true, import: 'default' });
const allFiles = import.meta.glob<TextTree>('../../../i18n/*/*.json', { eager: true, import: 'default' });
const linuxFiles = import.meta.glob<TextTree>('../../../i18n/linux/*/texts.json', { eager: true, import: 'default' });

function fileName(path: string): string {
  return path.slice(path.lastIndexOf('/') + 1, -'.json'.length);
}

function languageOf(path: string): string {
  const parts = path.split('/');
  return parts[parts.length - 2];
}

/** The documents compiled into the page, per language. */
export function bundledSources(): Record<Language, TextSources> {
  const sources: Record<Language, TextSources> = {
    en: { core: {}, parts: {} },
    de: { core: {}, parts: {} },
  };
  for (const [path, tree] of Object.entries(coreFiles)) {
    const lang = languageOf(path);
    if (lang === 'en' || lang === 'de') sources[lang].core = tree;
  }
  for (const [path, tree] of Object.entries(allFiles)) {
    const lang = languageOf(path);
    const name = fileName(path);
    if ((lang === 'en' || lang === 'de') && name !== 'core') sources[lang].parts[name] = tree;
  }
  for (const [path, tree] of Object.entries(linuxFiles)) {
    const lang = languageOf(path);
    if (lang === 'en' || lang === 'de') sources[lang].linux = tree;
  }
  return sources;
}

/**
 * The core bundle with the sections of every part file laid over its top
 * level, part files in the alphabetical order of their names; a part's
 * section replaces a core section of the same name.
 */
export function buildTable(sources: TextSources): TextTree {
  const table: TextTree = { ...sources.core };
  for (const name of Object.keys(sources.parts).sort()) {
    Object.assign(table, sources.parts[name]);
  }
  return table;
}

/** `overlay` laid over `table` text by text: groups merge, a text replaces a text. */
export function layOver(table: TextTree, overlay: TextTree): TextTree {
  const out: TextTree = { ...table };
  for (const [key, value] of Object.entries(overlay)) {
    const below = out[key];
    out[key] = typeof value === 'object' && typeof below === 'object' ? layOver(below, value) : value;
  }
  return out;
}

/** The table a page shows: off the Mac with the Linux overlay laid over it. */
export function platformTable(sources: TextSources, platform?: string): TextTree {
  const table = buildTable(sources);
  return !isMacPlatform(platform) && sources.linux ? layOver(table, sources.linux) : table;
}

/** "de-CH" → "de", "en_US" → "en"; anything but English and German (or nothing) is English. */
export function pickLanguage(tag: string | null | undefined): Language {
  const base = (tag ?? '').split(/[-_]/)[0].toLowerCase();
  return base === 'de' ? 'de' : 'en';
}

let instance: I18n | null = null;

/** The running text layer, once `initTexts` has run. */
export function textInstance(): I18n | null {
  return instance;
}

/** The language the texts were started in ("en" before the start). */
export function currentLanguage(): Language {
  return instance?.language === 'de' ? 'de' : 'en';
}

/**
 * Builds both tables and starts the lookup synchronously, so the first
 * render already has its texts; installs the global `t` and sets the
 * document's language. Runs once per page (tests may run it again).
 */
export function initTexts(
  language: Language,
  sources: Record<Language, TextSources> = bundledSources(),
  platform?: string,
): I18n {
  const next = i18next.createInstance();
  next.use(initReactI18next).init({
    resources: {
      en: { translation: platformTable(sources.en, platform) },
      de: { translation: platformTable(sources.de, platform) },
    },
    lng: language,
    fallbackLng: 'en',
    supportedLngs: ['en', 'de'],
    initAsync: false,
    nsSeparator: false,
    // React escapes what it renders; escaping here would show entities.
    interpolation: { escapeValue: false },
    returnNull: false,
    returnEmptyString: true,
    // A group of texts is not a text: answer with the key, as for a missing one.
    returnedObjectHandler: (key: string) => key,
  });
  instance = next;
  setTextLookup((key: string, values?: TextValues) => next.t(key, values as Record<string, unknown>) as string);
  if (typeof document !== 'undefined') document.documentElement.lang = language;
  return next;
}
