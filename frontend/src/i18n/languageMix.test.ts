import { describe, expect, it } from 'vitest';
import catalog from '../../../src/models/data/catalog.json';
import { bundledSources, buildTable, type TextTree } from '.';

// Words that give a text away as the other language. Brand and model names
// (Parakeet, Whisper, Silero VAD, bge-m3 …) belong to both.
const GERMAN = /[äöüÄÖÜß]|\b(und|für|mit|der|die|das|erkennen|Erkennung|Sprache\w*|Sprach\w*|Sprecher\w*|Stimme\w*|Modell\w*)\b/;
const ENGLISH = /\b(and|for|with|the|recognition|recognise\w*|detection|detect\w*|speaker\w*|language\w*|voice\w*|model\w*)\b/i;
// German quotation marks; the English preference texts that show them as an example keep them.
const GERMAN_QUOTES = /[«»„‚]/;
const QUOTE_EXAMPLES = new Set(['preferences.guillemets', 'preferences.guillemets_hint']);

function leaves(tree: TextTree, prefix = '', out = new Map<string, string>()): Map<string, string> {
  for (const [key, value] of Object.entries(tree)) {
    const path = prefix === '' ? key : `${prefix}.${key}`;
    if (typeof value === 'string') out.set(path, value);
    else leaves(value, path, out);
  }
  return out;
}

const sources = bundledSources();
const table = { en: leaves(buildTable(sources.en)), de: leaves(buildTable(sources.de)) };
const ids = (catalog as { models: { id: string; name: string }[] }).models.map((m) => m.id);
const nameKey = (id: string) => `models2.names.${id.replaceAll('.', '_')}`;

describe('the catalog names', () => {
  it('every model of the catalog has a name in both languages', () => {
    const missing = ids.flatMap((id) => (['en', 'de'] as const).filter((l) => !table[l].get(nameKey(id))).map((l) => `${l}:${id}`));
    expect(missing).toEqual([]);
  });

  it.each(ids)('%s: no German in the English name, no English in the German one', (id) => {
    const en = table.en.get(nameKey(id)) ?? '';
    const de = table.de.get(nameKey(id)) ?? '';
    expect(en.match(GERMAN)?.[0] ?? null, `English "${en}"`).toBeNull();
    expect(de.match(ENGLISH)?.[0] ?? null, `German "${de}"`).toBeNull();
  });

  it('the check itself catches both directions', () => {
    expect(GERMAN.test('Sprecher erkennen (pyannote 3.0 + ERes2Net)')).toBe(true);
    expect(GERMAN.test('Spracherkennung (Whisper tiny)')).toBe(true);
    expect(ENGLISH.test('Speaker recognition (pyannote 3.0)')).toBe(true);
    expect(ENGLISH.test('Language detection (Whisper tiny)')).toBe(true);
    expect(GERMAN.test('NVIDIA Parakeet TDT 0.6B v3') || ENGLISH.test('NVIDIA Parakeet TDT 0.6B v3')).toBe(false);
  });
});

describe('English texts', () => {
  it('use English quotation marks', () => {
    const german = [...table.en].filter(([key, text]) => GERMAN_QUOTES.test(text) && !QUOTE_EXAMPLES.has(key)).map(([key]) => key);
    expect(german).toEqual([]);
  });
});
