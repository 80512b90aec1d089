import { describe, expect, it } from 'vitest';
import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { fakeHostEachTest, settle, type FakeHost } from '../bridge/fakeHost.test-support';
import { ConfirmHost } from '../kit/dialogs';
import { DocumentPreviewDialog, DocumentsTab, DuplicatesTab } from './DocumentsTabs';

let host: FakeHost;
fakeHostEachTest((h) => {
  host = h;
});
const calls = (name: string) => host.calls.filter((c) => c.name === name);

const docs = [
  { id: 'd1', title: 'Plan', path: '/k/a/plan.md', linked: true, sizeBytes: 1200, updatedMs: 5, state: null },
  { id: 'd2', title: 'Notes', path: '/k/b/notes.md', linked: true, sizeBytes: 10, updatedMs: 9, state: null },
];

describe('documents tab', () => {
  it('a drop of notes.MD and scan.pdf imports only the first; linked roots show as chips', async () => {
    host.answer = async (name) => (name === 'knowledge_documents' ? docs : null);
    render(<DocumentsTab onOpenDocument={() => undefined} />);
    await act(settle);
    // Newest first.
    expect([...document.querySelectorAll('.brain-row-label')].map((l) => l.textContent)).toEqual(['Notes', 'Plan']);
    expect([...document.querySelectorAll('.brain-root-chip code')].map((c) => c.textContent)).toEqual(['/k/a', '/k/b']);
    await act(async () => {
      host.emit('dovar://drag-drop', { type: 'drop', paths: ['/x/notes.MD', '/x/scan.pdf'], x: 0, y: 0 });
      await settle();
    });
    expect(calls('knowledge_import').map((c) => c.args)).toEqual([{ paths: ['/x/notes.MD'] }]);
    await act(async () => {
      host.emit('dovar://drag-drop', { type: 'drop', paths: ['/x/scan.pdf'], x: 0, y: 0 });
      await settle();
    });
    expect(calls('knowledge_import')).toHaveLength(1);
  });
});

describe('duplicates tab', () => {
  it('shows identical and similar copies, and delete asks first', async () => {
    host.answer = async (name) => {
      if (name === 'knowledge_duplicates')
        return [{ baseId: 'r1', copies: [{ id: 'r2', identical: true, similarity: 1 }, { id: 'd9', identical: false, similarity: 0.876 }] }];
      if (name === 'knowledge_documents') return [{ ...docs[0], id: 'd9', title: 'Near copy' }];
      if (name === 'vorgaenge_list') return [{ id: 'r1', title: 'Base talk' }, { id: 'r2', title: '' }];
      return null;
    };
    render(
      <>
        <ConfirmHost />
        <DuplicatesTab onOpenEntry={() => undefined} onOpenDocument={() => undefined} />
      </>,
    );
    await act(settle);
    expect(screen.getByText('Base talk')).toBeTruthy();
    expect(document.querySelectorAll('.brain-dup-row .kit-badge')).toHaveLength(2);
    const badges = [...document.querySelectorAll('.brain-dup-row .kit-badge')].map((b) => b.textContent);
    expect(badges[1]).toMatch(/87/);
    fireEvent.click(screen.getAllByRole('button', { name: 'Delete copy' })[0]);
    await act(settle);
    expect(calls('knowledge_duplicate_resolve')).toHaveLength(0);
    fireEvent.click(within(document.querySelector('dialog[open]') as HTMLElement).getByRole('button', { name: 'Delete copy' }));
    await act(settle);
    expect(calls('knowledge_duplicate_resolve').map((c) => c.args)).toEqual([{ id: 'r2', action: 'delete' }]);
  });
});

it('the preview hides front matter and marks the target heading', async () => {
  host.answer = async () => ({ title: 'Plan', markdown: '---\nsecret: yes\n---\n# Intro\ntext\n## Budget\nmore' });
  render(<DocumentPreviewDialog target={{ id: 'd1', heading: 'Budget' }} onClose={() => undefined} />);
  await act(settle);
  expect(screen.queryByText(/secret/)).toBeNull();
  expect(document.querySelector('.is-target')?.textContent).toBe('Budget');
});
