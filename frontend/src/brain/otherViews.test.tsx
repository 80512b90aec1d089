import { beforeEach, expect, it } from 'vitest';
import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { fakeHostEachTest, settle, type FakeHost } from '../bridge/fakeHost.test-support';
import { ConfirmHost } from '../kit/dialogs';
import { LibraryView } from '../app/views/LibraryView';
import { resetBrainStore } from './store';

let host: FakeHost;
fakeHostEachTest((h) => {
  host = h;
});
beforeEach(() => resetBrainStore());
const calls = (name: string) => host.calls.filter((c) => c.name === name);

it('library rows show their dots; the bulk bar adds three rows in one call and asks before removing', async () => {
  const now = Date.now();
  host.answer = async (name, args) => {
    switch (name) {
      case 'brain_status':
        return { enabled: true, ready: true, missingModels: [], sources: 1, pending: 0, nodes: 1 };
      case 'vorgaenge_list':
        return ['a', 'b', 'c'].map((id, i) => ({ id, title: `Talk ${id}`, recordedMs: now - i * 1000 }));
      case 'folders_list':
        return { folders: [], labels: [] };
      case 'knowledge_source_state':
        return { sourceId: args?.sourceId, state: args?.sourceId === 'a' ? 'indexed' : 'excluded-user', reason: null, duplicateOf: null };
      default:
        return null;
    }
  };
  render(
    <>
      <ConfirmHost />
      <LibraryView revision={0} onOpen={() => undefined} onLoadModels={() => undefined} searchFocus={0} />
    </>,
  );
  await act(settle);
  await act(settle);
  expect(document.querySelectorAll('.brain-dot-indexed')).toHaveLength(1);
  expect(document.querySelectorAll('.brain-dot-excluded-user')).toHaveLength(2);
  for (const title of ['Talk a', 'Talk b', 'Talk c']) fireEvent.click(screen.getByText(title), { ctrlKey: true });
  const bar = screen.getByRole('toolbar');
  fireEvent.click(within(bar).getByText('Add to Vuzodo Davad'));
  await act(settle);
  expect(calls('knowledge_source_set').map((c) => c.args)).toEqual([{ sourceIds: ['a', 'b', 'c'], include: true }]);
  fireEvent.click(within(bar).getByText('Remove from Vuzodo Davad'));
  await act(settle);
  expect(calls('knowledge_source_set')).toHaveLength(1);
  fireEvent.click(within(document.querySelector('dialog[open]') as HTMLElement).getByRole('button', { name: 'Remove' }));
  await act(settle);
  expect(calls('knowledge_source_set').map((c) => c.args?.include)).toEqual([true, false]);
});
