import { describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen } from '@testing-library/react';
import { fakeHostEachTest, settle, type FakeHost } from '../bridge/fakeHost.test-support';
import { templatesCache, typesCache } from '../bridge';
import { toastSnapshot } from '../toast';
import { markableSelection, manualMarks, placeholderPieces, withoutExcluded } from './anonymize';
import { markupBlocks, markupInline } from './markup';
import { MarkupText } from './MarkupText';
import { RewritePanel } from './RewritePanel';
import { speakerCandidates } from './SpeakerEditor';
import { readStreamedSummary } from './summaryStream';
import { insertAtCaret, movedIds, rewriteChoices, unknownPlaceholders, type Template } from './templates';
import {
  activeSentence,
  displayName,
  namesInText,
  paragraphsOf,
  segmentSentences,
  splitName,
  type Person,
  type Segment,
} from './transcript';
import { typeChangedKey, typeOptions } from './TypePicker';
import { compareTexts, diffWords, WORD_TABLE_CELLS } from './wordDiff';
import { SPEAKER_COLORS, speakerColor } from './speakerColors';

let host: FakeHost;
fakeHostEachTest((h) => {
  host = h;
});

describe('markup', () => {
  it.each([
    ['bold of one letter', '**a**', [{ kind: 'bold', children: [{ kind: 'text', text: 'a' }] }]],
    ['four asterisks stay', '****', [{ kind: 'text', text: '****' }]],
    ['italic', '*a*', [{ kind: 'italic', text: 'a' }]],
    ['a blank after the asterisk is no italic', '* a*', [{ kind: 'text', text: '* a*' }]],
    ['underline across a line feed', 'x <u>a\nb</u>', [{ kind: 'text', text: 'x ' }, { kind: 'underline', children: [{ kind: 'text', text: 'a\nb' }] }]],
    ['a stray underline marker is dropped', 'a </u>b', [{ kind: 'text', text: 'a b' }]],
    ['underline holding bold', '<u>**a** b</u>', [{ kind: 'underline', children: [{ kind: 'bold', children: [{ kind: 'text', text: 'a' }] }, { kind: 'text', text: ' b' }] }]],
  ])('%s', (_, text, want) => {
    expect(markupInline(text)).toEqual(want);
  });

  it('reads blocks: one numbered list from its first number, bullets of three kinds, paragraphs', () => {
    expect(markupBlocks('Intro\nsecond line\n\n3. three\n7. seven\n- a\n• b\n* c\n\n\nEnd  ')).toEqual([
      { kind: 'paragraph', lines: ['Intro', 'second line'] },
      { kind: 'numbered', start: 3, items: ['three', 'seven'] },
      { kind: 'bullets', items: ['a', 'b', 'c'] },
      { kind: 'paragraph', lines: ['End'] },
    ]);
  });

  it('draws markup as elements and HTML as plain text', () => {
    const { container } = render(<MarkupText text={'3. one\n7. two\n\n**bold** <img src=x onerror=alert(1)>\n<u>a\nb</u>'} />);
    const list = container.querySelector('ol');
    expect(list?.getAttribute('start')).toBe('3');
    expect(list?.querySelectorAll('li')).toHaveLength(2);
    expect(container.querySelector('strong')?.textContent).toBe('bold');
    expect(container.querySelector('img')).toBeNull();
    expect(container.textContent).toContain('<img src=x onerror=alert(1)>');
    const u = container.querySelector('u');
    expect(u?.querySelector('br')).not.toBeNull();
  });
});

describe('streamed summary', () => {
  it('reads a text cut inside the tasks: the tasks so far, the last one cut', () => {
    const text = '{"summary": "Line\\none\\tx \\u00e4 \\u0000 \\"q\\"", "tasks": ["Call Anna", "Send the off';
    expect(readStreamedSummary(text)).toEqual({
      summary: 'Line\none x ä   "q"',
      tasks: ['Call Anna', 'Send the off'],
      deadlines: [],
      openPoints: [],
    });
  });

  it.each([
    ['a final backslash stops the text', '{"summary":"abc\\', 'abc'],
    ['no key yet', '{"summ', ''],
    ['an opened, empty text', '{"summary": "', ''],
  ])('%s', (_, text, want) => {
    expect(readStreamedSummary(text).summary).toBe(want);
  });

  it('lists: escapes, empty items and the first closing bracket', () => {
    const text = '{"summary":"s","deadlines":["a\\nb", "  ", "\\"c\\""],"openPoints":["x"]}';
    const read = readStreamedSummary(text);
    expect(read.deadlines).toEqual(['a b', '"c"']);
    expect(read.openPoints).toEqual(['x']);
    expect(read.tasks).toEqual([]);
  });
});

describe('sentences', () => {
  const seg = (over: Partial<Segment>): Segment => ({ start: 10, end: 20, text: '', ...over });

  it('splits at "…", "?!" and a closing quote', () => {
    expect(segmentSentences(seg({ text: 'Wirklich?! Ja… »Gut.« Ende' })).map((s) => s.text)).toEqual(['Wirklich?!', 'Ja…', '»Gut.«', 'Ende']);
  });

  it('times by words while unedited and the counts match', () => {
    const s = segmentSentences(seg({ text: 'One two. Three four.', words: [10, 11, 13.5, 14] }));
    expect(s.map((x) => [x.start, x.end])).toEqual([[10, 13.5], [13.5, 20]]);
  });

  it.each<[string, Partial<Segment>, string]>([
    ['an edited segment', { text: 'One two. Three four.', edited: 'One two. Three four.', words: [10, 11, 13.5, 14] }, 'One two. Three four.'],
    ['a word count that no longer matches', { text: 'One two. Three four.', display: 'One two. Three four five.', words: [10, 11, 13.5, 14] }, 'One two. Three four five.'],
  ])('times by character share for %s', (_, over, text) => {
    const s = segmentSentences(seg(over));
    expect(s[1].start).toBeCloseTo(10 + (10 * ('One two.'.length + 1)) / text.length, 6);
  });

  it('a segment without sentences draws nothing; nothing is active at playhead 0', () => {
    expect(segmentSentences(seg({ text: '   ' }))).toEqual([]);
    const segments = [seg({ start: 0, end: 5, text: 'A. B.' })];
    expect(activeSentence(segments, 0)).toBeNull();
    expect(activeSentence(segments, 4.9)).toEqual({ segment: 0, sentence: 1 });
  });
});

describe('paragraphs and people', () => {
  const people: Person[] = [
    { id: 'p1', firstName: 'Anna', lastName: 'Schmidt' },
    { id: 'p2', firstName: 'anna', lastName: 'Berg' },
    { id: 'p3', firstName: 'Tom', lastName: 'Brown', isMe: true },
  ];

  it('joins by person when one has a person, else by speaker index', () => {
    const segments: Segment[] = [
      { start: 0, end: 1, text: 'a', speaker: 0, speakerConfidence: 0.9 },
      { start: 1, end: 2, text: 'b', speaker: 0, speakerConfidence: 0.4 },
      { start: 2, end: 3, text: 'c', speaker: 0, personId: 'p1' },
      { start: 3, end: 4, text: 'd', speaker: 1, personId: 'p1' },
      { start: 4, end: 5, text: 'e', speaker: 1 },
    ];
    expect(paragraphsOf(segments).map((p) => [p.segments, p.confidence])).toEqual([
      [[0, 1], 0.4],
      [[2, 3], null],
      [[4], null],
    ]);
  });

  it('a shared first name gives full names; a unique one the first name', () => {
    expect(displayName(people[0], people)).toBe('Anna Schmidt');
    expect(displayName(people[1], people)).toBe('anna Berg');
    expect(displayName(people[2], people)).toBe('Tom');
  });

  it('finds names after greetings, each once, without known first names', () => {
    const texts = ['Hallo Frau Müller, schön.', 'Dear Anna Schmidt, thanks.', 'Mr. Brown said hi', 'Thanks Mr. Brown', 'Hey Lisa and Tom', 'Hallo Tom Brown'];
    expect(namesInText(texts, people)).toEqual(['Müller', 'Brown', 'Lisa']);
    expect(namesInText(['Dear Anna Schmidt,'], [])).toEqual(['Anna Schmidt']);
  });

  it('orders candidates: the user, the others not declined, then names from the text', () => {
    const got = speakerCandidates('', people, ['p2'], ['Lisa']).map((c) => c.label);
    expect(got).toEqual(['Tom', 'Anna Schmidt', 'Lisa']);
    expect(speakerCandidates('schm', people, [], ['Schmitz']).map((c) => c.label)).toEqual(['Anna Schmidt', 'Schmitz']);
  });

  it.each([
    ['Anna Maria Schmidt', { firstName: 'Anna Maria', lastName: 'Schmidt' }],
    ['Lisa', { firstName: 'Lisa', lastName: '' }],
  ])('splits "%s" at the last blank', (name, want) => {
    expect(splitName(name)).toEqual(want);
  });

  it('colours by palette index modulo 8', () => {
    expect(speakerColor(9)).toBe(SPEAKER_COLORS[1]);
    expect(speakerColor(null)).toBe(SPEAKER_COLORS[0]);
  });
});

describe('word comparison', () => {
  it('emits the added word first on a tie', () => {
    expect(diffWords('a b', 'a c')).toEqual([
      { kind: 'same', text: 'a' },
      { kind: 'added', text: 'c' },
      { kind: 'removed', text: 'b' },
    ]);
  });

  it('keeps common words and marks the rest', () => {
    expect(diffWords('the quick fox', 'the  slow fox jumps').map((p) => `${p.kind}:${p.text}`)).toEqual([
      'same:the',
      'added:slow',
      'removed:quick',
      'same:fox',
      'added:jumps',
    ]);
  });

  it('compares by lines above the cap', () => {
    const perLine = Math.ceil(Math.sqrt(WORD_TABLE_CELLS) / 4) + 1;
    const line = (w: string) => Array.from({ length: perLine }, () => w).join(' ');
    const before = [line('a'), line('b'), line('c'), line('d')].join('\n');
    const after = [line('a'), line('x'), line('c'), `  ${line('d')}  `].join('\n');
    const result = compareTexts(before, after);
    expect(result.byLines).toBe(true);
    expect(result.parts.map((p) => p.kind)).toEqual(['same', 'removed', 'added', 'same', 'same']);
    expect(result.parts[1].text).toBe(line('b'));
  });
});

describe('templates', () => {
  it('lists unknown placeholders once, in order, ignoring case for known ones', () => {
    expect(unknownPlaceholders('{Name} {foo} {VORNAME} {Bar} {foo} {x1} {Datum}')).toEqual(['foo', 'Bar']);
  });

  it('inserts at the caret, at the end without one, and cuts to 2,000', () => {
    expect(insertAtCaret('Hello world', '{Name}', 6, 6)).toEqual({ text: 'Hello {Name}world', caret: 12 });
    expect(insertAtCaret('Hi', '{Date}', null)).toEqual({ text: 'Hi{Date}', caret: 8 });
    const long = 'x'.repeat(1998);
    expect(insertAtCaret(long, '{Company}', 1998)).toEqual({ text: `${long}{C`, caret: 2000 });
  });

  it('cannot move the first up or the last down', () => {
    expect(movedIds(['a', 'b', 'c'], 0, -1)).toBeNull();
    expect(movedIds(['a', 'b', 'c'], 2, 1)).toBeNull();
    expect(movedIds(['a', 'b', 'c'], 1, -1)).toEqual(['b', 'a', 'c']);
  });

  const tpl = (id: string, over: Partial<Template> = {}): Template => ({
    id,
    name: id.toUpperCase(),
    instruction: 'i',
    markdown: true,
    sign: false,
    visible: true,
    builtin: null,
    customized: false,
    ...over,
  });

  it('keeps a deleted template\'s version selectable as "(deleted)", a hidden one by its name', () => {
    const c = rewriteChoices(
      [tpl('email'), tpl('memo', { visible: false })],
      [{ format: 'gone', text: 'old', templateName: 'Old one' }, { format: 'memo', text: 'm' }, { format: 'letter', text: 'l' }],
      'gone',
      (f) => `F:${f}`,
      '(deleted)',
    );
    expect(c.options.map((o) => o.label)).toEqual(['EMAIL', 'Old one (deleted)', 'MEMO', 'F:letter (deleted)']);
    expect(c.template).toBeUndefined();
    expect(c.version?.text).toBe('old');
    expect(c.name).toBe('Old one');
    expect(rewriteChoices(undefined, [], null, (f) => f, '').selected).toBeNull();
  });

  it('disables "Again" for a version whose template was deleted', async () => {
    templatesCache.set([tpl('email') as unknown as Record<string, unknown>]);
    render(
      <RewritePanel
        vorgang={{ id: 'r1', recordedMs: 0, refined: [{ format: 'gone', text: 'Old text', templateName: 'Old' }] }}
        streamed=""
        onChanged={() => undefined}
        onExport={() => undefined}
        onError={() => undefined}
      />,
    );
    fireEvent.change(screen.getByLabelText('Choose template'), { target: { value: 'gone' } });
    await settle();
    expect(screen.getByRole('option', { name: 'Old (deleted)' })).toBeTruthy();
    expect((screen.getByRole('button', { name: /Again/ }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('a failed rewrite reports its error above the tabs and offers "Try again"', async () => {
    templatesCache.set([tpl('email') as unknown as Record<string, unknown>]);
    host.answer = (name) => (name === 'vorgang_refine' ? Promise.reject({ message: 'No model', code: 'E-LLM-01' }) : Promise.resolve(null));
    const onError = vi.fn();
    render(<RewritePanel vorgang={{ id: 'r1', recordedMs: 0, refined: [] }} streamed="" onChanged={() => undefined} onExport={() => undefined} onError={onError} />);
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: /Create/ }));
      await settle();
    });
    expect(onError).toHaveBeenCalledWith('No model (E-LLM-01)');
    const toast = toastSnapshot().at(-1);
    expect(toast?.tone).toBe('bad');
    expect(toast?.action?.label).toBe('Try again');
    expect((screen.getByRole('button', { name: /Create/ }) as HTMLButtonElement).disabled).toBe(false);
  });
});

describe('type picker', () => {
  it('offers the three categories while the types are unknown', () => {
    expect(typeOptions(undefined)).toEqual([
      { value: 'dictation', label: 'Dictation', base: 'dictation' },
      { value: 'note', label: 'Note', base: 'note' },
      { value: 'meeting', label: 'Meeting', base: 'meeting' },
    ]);
    expect(typeOptions([{ id: 'c1', name: 'Minutes', base: 'meeting' }])).toEqual([{ value: 'c1', label: 'Minutes', base: 'meeting' }]);
  });

  it.each([
    ['dictation', 'category.changed_dictation'],
    ['meeting', 'category.changed'],
    [undefined, 'category.changed'],
  ])('base %s toasts %s', (base, key) => {
    expect(typeChangedKey(base)).toBe(key);
  });
  void typesCache;
});

describe('anonymisation', () => {
  it.each([
    ['a name', '  Anna Schmidt ', 'Anna Schmidt'],
    ['one character', ' A ', null],
    ['with a placeholder', 'Hello [PERSON_1]', null],
    ['too long', 'x'.repeat(121), null],
    ['120 code points of umlauts', 'ä'.repeat(120), 'ä'.repeat(120)],
  ])('a selection of %s', (_, selection, want) => {
    expect(markableSelection(selection)).toBe(want);
  });

  it('draws only known placeholders as chips', () => {
    const entries = [{ token: '[PERSON_1]', original: 'Anna', category: 'PERSON' }];
    expect(placeholderPieces('Hi [PERSON_1], see [ORT_2].', entries)).toEqual([
      { kind: 'text', text: 'Hi ' },
      { kind: 'token', entry: entries[0] },
      { kind: 'text', text: ', see [ORT_2].' },
    ]);
  });

  it('sends the stored manual marks along and drops an excluded text ignoring case', () => {
    const stored = {
      text: '',
      entries: [
        { token: '[PERSON_1]', original: 'Anna', category: 'PERSON', source: 'manual' },
        { token: '[ORT_1]', original: 'Berlin', category: 'ORT', source: 'rules' },
      ],
      excluded: ['ACME', 'Bonn'],
    };
    expect(manualMarks(stored, [{ text: 'Acme', category: 'FIRMA' }])).toEqual([
      { text: 'Anna', category: 'PERSON', source: 'manual' },
      { text: 'Acme', category: 'FIRMA', source: 'manual' },
    ]);
    expect(withoutExcluded(stored.excluded, 'acme')).toEqual(['Bonn']);
  });
});
