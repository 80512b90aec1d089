import { describe, expect, it } from 'vitest';
import { act, render, screen } from '@testing-library/react';
import { fakeHostEachTest, settle, type FakeHost } from '../bridge/fakeHost.test-support';
import { exportFileName } from '../lock';
import { folderPath, folderTreeOrder, scopeFilter, type Folder, type Org } from './folderTree';
import { organizeMenuItems } from './OrganizeMenu';
import { ColorPalette, paletteColor, randomLabelColor } from './palette';
import { effectiveType } from './recordingType';
import { nextSelection } from './selection';
import { TranscriptExportDialog, transcriptOptions } from './TranscriptExport';

let host: FakeHost;
fakeHostEachTest((h) => {
  host = h;
});

describe('effectiveType', () => {
  const types = [{ id: 'note' }, { id: 'meeting' }, { id: 'custom-1' }];
  it.each([
    ['an accepted type', { category: 'meeting', typeId: 'custom-1', typeState: 'manual' }, types, 'custom-1'],
    ['a detected type', { category: 'meeting', typeId: 'custom-1', typeState: 'auto' }, types, 'custom-1'],
    ['a suggested type is not yet the type', { category: 'meeting', typeId: 'custom-1', typeState: 'suggested' }, types, 'meeting'],
    ['a deleted type falls back to the category', { category: 'dictation', typeId: 'gone', typeState: 'manual' }, types, 'dictation'],
    ['types unknown: the stored type counts', { category: 'dictation', typeId: 'gone', typeState: 'manual' }, undefined, 'gone'],
    ['no type, no category', { category: null, typeId: null, typeState: null }, types, 'note'],
  ] as const)('%s', (_, recording, list, want) => {
    expect(effectiveType(recording, list as { id: string }[] | undefined)).toBe(want);
  });
});

describe('range selection', () => {
  const order = ['a', 'b', 'c', 'd', 'e'];
  it.each([
    ['Shift-click on an empty selection takes the row alone', [], 'c', 'range', ['c']],
    ['a range keeps earlier ids in front, without duplicates', ['d', 'b'], 'd', 'range', ['d', 'b', 'c']],
    ['a range upwards from the last id', ['e'], 'b', 'range', ['e', 'b', 'c', 'd']],
    ['a range from an id no longer listed starts at the top', ['x'], 'b', 'range', ['x', 'a', 'b']],
    ['toggle adds at the end', ['c'], 'a', 'toggle', ['c', 'a']],
    ['toggle removes', ['c', 'a'], 'c', 'toggle', ['a']],
  ] as const)('%s', (_, selection, id, mode, want) => {
    expect(nextSelection(selection, order, id, mode)).toEqual(want);
  });
});

describe('folder scopes and paths', () => {
  const folders: Folder[] = [
    { id: 'top', name: 'Work', parentId: null },
    { id: 'mid', name: 'Clients', parentId: 'top' },
    { id: 'low', name: 'Acme', parentId: 'mid' },
    { id: 'other', name: 'Home', parentId: null },
  ];
  const org: Org = { folders, labels: [] };
  const entries = [
    { id: '1', folderId: 'low', labels: ['l1'] },
    { id: '2', folderId: 'mid', labels: [] },
    { id: '3', folderId: 'top' },
    { id: '4', folderId: null, labels: ['l1'] },
    { id: '5', folderId: 'other' },
  ];
  const ids = (list: { id: string }[]) => list.map((e) => e.id);

  it.each([
    ['the top folder holds all three levels', { kind: 'folder', id: 'top' }, org, ['1', '2', '3']],
    ['the middle folder holds itself and below', { kind: 'folder', id: 'mid' }, org, ['1', '2']],
    ['the lowest folder holds itself', { kind: 'folder', id: 'low' }, org, ['1']],
    ['org unknown: only the folder itself', { kind: 'folder', id: 'top' }, undefined, ['3']],
    ['a label, with or without folder', { kind: 'label', id: 'l1' }, org, ['1', '4']],
    ['all recordings', { kind: 'all' }, org, ['1', '2', '3', '4', '5']],
  ] as const)('%s', (_, scope, given, want) => {
    expect(ids(scopeFilter(entries, scope, given))).toEqual(want);
  });

  it('orders the tree depth first with its depths, and joins the path', () => {
    expect(folderTreeOrder(folders).map((r) => `${r.folder.id}:${r.depth}`)).toEqual(['top:0', 'mid:1', 'low:2', 'other:0']);
    expect(folderPath(folders, 'low')).toBe('Work › Clients › Acme');
  });

  it('stops at 64 levels on a cycle in stored data', () => {
    const cycle: Folder[] = [
      { id: 'a', name: 'A', parentId: 'b' },
      { id: 'b', name: 'B', parentId: 'a' },
    ];
    expect(folderPath(cycle, 'a').split(' › ')).toHaveLength(64);
    expect(folderTreeOrder(cycle)).toEqual([]);
  });
});

describe('palette', () => {
  it('gives slate for an unknown colour and never draws slate for a label', () => {
    expect(paletteColor('no-such').name).toBe('slate');
    expect(paletteColor(undefined).name).toBe('slate');
    for (const r of [0, 0.13, 0.5, 0.999999]) expect(randomLabelColor(() => r)).not.toBe('slate');
    expect(new Set([0, 1, 2, 3, 4, 5, 6].map((i) => randomLabelColor(() => (i + 0.5) / 7))).size).toBe(7);
    expect(ColorPalette).toHaveLength(8);
  });
});

describe('exportFileName', () => {
  const day = new Date(2025, 2, 7, 10, 0).getTime();
  it.each([
    ['a run of forbidden characters becomes one blank', 'Plan:a/b\\c*?"<>|d', '2025-03-07 Plan a b c d.txt'],
    ['line feed, carriage return and tab', 'one\ntwo\r\nthree\tfour', '2025-03-07 one two three four.txt'],
    ['an empty title', '   ', '2025-03-07 Dovar Ziror.txt'],
    ['only forbidden characters', '///', '2025-03-07 Dovar Ziror.txt'],
    ['all dots, before and after cleaning', ' ... / : * ? " < > | ', '2025-03-07 Dovar Ziror.txt'],
    ['dots at the ends go, inside they stay', '..Plan v1.2..', '2025-03-07 Plan v1.2.txt'],
    ['an emoji at the cut stays whole', `${'x'.repeat(79)}😀tail`, `2025-03-07 ${'x'.repeat(79)}😀.txt`],
  ])('%s', (_, title, want) => {
    expect(exportFileName(day, title, 'txt')).toBe(want);
  });
});

describe('organizeMenuItems', () => {
  const org: Org = {
    folders: [
      { id: 'f1', name: 'Work', parentId: null },
      { id: 'f2', name: 'Clients', parentId: 'f1' },
      { id: 'f3', name: 'Secret', parentId: 'f2', locked: true, sealed: true },
    ],
    labels: [
      { id: 'l1', name: 'Urgent', color: 'red' },
      { id: 'l2', name: 'Later', color: 'blue' },
    ],
  };

  it('indents by em spaces, disables sealed folders and ticks the current folder', () => {
    const [move] = organizeMenuItems({ ids: ['r1'], ticked: ['l1'], org, currentFolder: 'f2' });
    const rows = move.children!.map((i) => [i.label, i.checked, i.enabled ?? true]);
    expect(rows.slice(0, 4)).toEqual([
      ['No folder', false, true],
      ['Work', false, true],
      ['\u2003Clients', true, true],
      ['\u2003\u2003Secret (locked)', false, false],
    ]);
    expect(move.children![4]).toMatchObject({ label: 'New folder …', separatorBefore: true });
  });

  it('for several recordings ticks no label, so a label is added to all of them', async () => {
    const [, labels] = organizeMenuItems({ ids: ['r1', 'r2'], ticked: [], org, currentFolder: null });
    expect(labels.children!.filter((i) => i.checked)).toEqual([]);
    await act(async () => {
      await labels.children![0].run();
      await settle();
    });
    const call = host.calls.find((c) => c.name === 'vorgang_labels');
    expect(call?.args).toEqual({ ids: ['r1', 'r2'], add: ['l1'], remove: [] });
  });

  it('a ticked label is removed', async () => {
    const [, labels] = organizeMenuItems({ ids: ['r1'], ticked: ['l2'], org, currentFolder: null });
    await act(async () => {
      await labels.children![1].run();
      await settle();
    });
    expect(host.calls.find((c) => c.name === 'vorgang_labels')?.args).toEqual({ ids: ['r1'], add: [], remove: ['l2'] });
  });
});

describe('transcript export', () => {
  it.each([
    ['srt', false, true, { format: 'srt', timestamps: true, speakers: true }],
    ['vtt', false, false, { format: 'vtt', timestamps: true, speakers: false }],
    ['txt', false, true, { format: 'txt', timestamps: false, speakers: true }],
    ['docx', true, true, { format: 'docx', timestamps: true, speakers: true }],
  ] as const)('%s with the switch at %s sends %j', (format, timestamps, speakersShown, want) => {
    expect(transcriptOptions(format, timestamps, true, speakersShown)).toEqual(want);
  });

  it('shows no speakers switch without speakers', () => {
    const recording = { id: 'r1', title: 'T', recordedMs: 0 };
    const { rerender } = render(<TranscriptExportDialog recording={recording} open speakersShown={false} onClose={() => {}} />);
    expect(screen.queryByRole('switch', { name: 'Speakers' })).toBeNull();
    expect(screen.getByRole('switch', { name: 'Timestamps' })).toBeTruthy();
    rerender(<TranscriptExportDialog recording={recording} open speakersShown onClose={() => {}} />);
    expect(screen.getByRole('switch', { name: 'Speakers' })).toBeTruthy();
  });
});
