import { describe, expect, it } from 'vitest';
import { acceptedDocumentPaths, diffTexts, linkedFolderRoots, markdownBlocks, similarityPercent } from './documents';

describe('documents', () => {
  it('accepts Markdown extensions in any case, nothing else', () => {
    expect(acceptedDocumentPaths(['/a/notes.MD', '/a/scan.pdf', 'C:\\x\\y.markdown', '/a/.md/readme', '/a/z.mdown'])).toEqual([
      '/a/notes.MD',
      'C:\\x\\y.markdown',
      '/a/z.mdown',
    ]);
  });

  it.each([
    ['files only in subfolders give two roots', [['/k/a/1.md'], ['/k/b/2.md'], ['/k/b/3.md']], ['/k/a', '/k/b']],
    ['a folder and its subfolder give one', [['/k/1.md'], ['/k/sub/2.md']], ['/k']],
    ['copies and missing paths count for nothing', [['/k/1.md', false], [null]], []],
    ['a root path without a separator stays whole', [['notes.md'], ['/x.md']], ['/x.md', 'notes.md']],
    ['a sibling with a shared prefix is its own root', [['/k/a/1.md'], ['/k/ab/2.md'], ['C:\\d\\e\\f.md'], ['C:\\d\\g.md']], ['/k/a', '/k/ab', 'C:\\d']],
  ] as const)('%s', (_, docs, want) => {
    expect(linkedFolderRoots(docs.map(([path, linked = true]) => ({ path, linked })))).toEqual(want);
  });

  it.each([
    ['LF', '---\ntitle: x\ntags: [a]\n---\n# Head\nBody'],
    ['CRLF', '---\r\ntitle: x\r\ntags: [a]\r\n---\r\n# Head\r\nBody'],
  ])('front matter with %s shows none of its lines', (_, text) => {
    expect(markdownBlocks(text)).toEqual([
      { heading: 1, text: 'Head' },
      { heading: 0, text: 'Body' },
    ]);
  });

  it('wiki links show their alias, else their target; seven marks are text', () => {
    expect(markdownBlocks('See [[Anna Berg|Anna]] and [[Project X]].\n####### no\n\n## Two  \nend\n---\nnot front')).toEqual([
      { heading: 0, text: 'See Anna and Project X.\n####### no' },
      { heading: 2, text: 'Two' },
      { heading: 0, text: 'end\n---\nnot front' },
    ]);
  });
});

describe('diffTexts', () => {
  it('identical texts mark nothing', () => {
    expect(diffTexts('one two three', 'one two three')).toEqual({
      a: [{ text: 'one two three', differs: false }],
      b: [{ text: 'one two three', differs: false }],
    });
  });

  it('one changed word is marked with its space on both sides', () => {
    expect(diffTexts('we meet on Monday at noon', 'we meet on Tuesday at noon')).toEqual({
      a: [
        { text: 'we meet on ', differs: false },
        { text: 'Monday ', differs: true },
        { text: 'at noon', differs: false },
      ],
      b: [
        { text: 'we meet on ', differs: false },
        { text: 'Tuesday ', differs: true },
        { text: 'at noon', differs: false },
      ],
    });
  });

  it('leading white space is a token; an added tail differs', () => {
    const { a, b } = diffTexts('  a b', '  a b c d');
    expect(a).toEqual([{ text: '  a b', differs: false }]);
    expect(b).toEqual([
      { text: '  a b ', differs: false },
      { text: 'c d', differs: true },
    ]);
  });

  it('above 2,500,000 pairs it compares by lines', () => {
    const lines = Array.from({ length: 400 }, (_, i) => `line ${i} with some words here`);
    const base = lines.join('\n');
    const copy = lines.map((l, i) => (i === 7 ? 'changed line' : l)).join('\n');
    const { a, b } = diffTexts(base, copy);
    expect(a.filter((p) => p.differs).map((p) => p.text.trim())).toEqual(['line 7 with some words here']);
    expect(b.filter((p) => p.differs).map((p) => p.text.trim())).toEqual(['changed line']);
    expect(a.map((p) => p.text).join('')).toBe(base);
    expect(b.map((p) => p.text).join('')).toBe(copy);
  });

  it.each([
    [0.876, 87],
    [1.4, 100],
    [-1, 0],
    [Number.NaN, 0],
  ])('similarity %d is %d %%', (s, want) => {
    expect(similarityPercent(s)).toBe(want);
  });
});
