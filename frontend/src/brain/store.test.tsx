import { describe, expect, it, vi, beforeEach } from 'vitest';
import { act, fireEvent, render, screen } from '@testing-library/react';
import { fakeHostEachTest, settle, type FakeHost } from '../bridge/fakeHost.test-support';
import { ConfirmHost } from '../kit/dialogs';
import { toastSnapshot } from '../toast';
import {
  PROGRESS_REFRESH_MS,
  TOUR_DONE_KEY,
  brainStatusSnapshot,
  knownSourceStates,
  loadEntityProfile,
  readLocalFlag,
  requestSourceStates,
  resetBrainStore,
  subscribeBrainStore,
  useBrainStatus,
  writeLocalFlag,
  type SourceState,
} from './store';
import { RecordingSourceChip, SourceStateChip, sourceStateDot } from './SourceStateChip';

let host: FakeHost;
fakeHostEachTest((h) => {
  host = h;
});
beforeEach(() => resetBrainStore());

const calls = (name: string) => host.calls.filter((c) => c.name === name);
const status = { enabled: true, ready: true, missingModels: [], sources: 3, pending: 0, nodes: 9 };

function Probe() {
  const s = useBrainStatus();
  return <span>{s ? `nodes ${s.nodes}` : 'none'}</span>;
}

describe('brain status', () => {
  it('two views mounting together make one brain_status call and share it', async () => {
    host.answer = async (name) => (name === 'brain_status' ? status : null);
    render(
      <>
        <Probe />
        <Probe />
      </>,
    );
    await act(settle);
    expect(calls('brain_status')).toHaveLength(1);
    expect(screen.getAllByText('nodes 9')).toHaveLength(2);
  });

  it('progress at done = total refreshes at once; a stream refreshes at most once per interval', async () => {
    vi.useFakeTimers();
    host.answer = async (name) => (name === 'brain_status' ? status : null);
    render(<Probe />);
    await act(settle);
    const before = calls('brain_status').length;
    await act(async () => {
      for (let i = 1; i <= 5; i++) {
        host.emit('brain-progress', { phase: 'extract', done: i, total: 10 });
        vi.advanceTimersByTime(300);
      }
      await settle();
    });
    expect(calls('brain_status').length).toBe(before);
    await act(async () => {
      vi.advanceTimersByTime(PROGRESS_REFRESH_MS);
      await settle();
    });
    expect(calls('brain_status').length).toBe(before + 1);
    await act(async () => {
      host.emit('brain-progress', { phase: 'extract', done: 10, total: 10 });
      await settle();
    });
    expect(calls('brain_status').length).toBe(before + 2);
  });

  it('a change announced while a request is on its way is asked for again after it', async () => {
    // The worker finishes while the view's earlier request is still unanswered.
    const learning = { ...status, ready: false, sources: 12, pending: 12 };
    const answers: ((value: unknown) => void)[] = [];
    host.answer = (name) => (name === 'brain_status' ? new Promise((ok) => answers.push(ok)) : Promise.resolve(null));
    render(<Probe />);
    await act(settle);
    expect(answers).toHaveLength(1);
    host.emit('brain-progress', { phase: 'idle', done: 0, total: 0 });
    host.emit('brain-progress', { phase: 'idle', done: 0, total: 0 });
    await act(settle);
    expect(answers).toHaveLength(1);
    await act(async () => {
      answers[0](learning);
      await settle();
    });
    expect(brainStatusSnapshot()?.ready).toBe(false);
    // One more request for both events, and its answer is the one that stays.
    expect(answers).toHaveLength(2);
    await act(async () => {
      answers[1](status);
      await settle();
    });
    expect(brainStatusSnapshot()?.ready).toBe(true);
    expect(calls('brain_status')).toHaveLength(2);
  });

  it('a failed refresh keeps the old status', async () => {
    host.answer = async (name) => (name === 'brain_status' ? status : null);
    render(<Probe />);
    await act(settle);
    host.answer = async () => {
      throw { code: 'E-X', message: 'no' };
    };
    host.emit('brain-progress', { phase: 'idle', done: 0, total: 0 });
    await act(settle);
    expect(brainStatusSnapshot()?.nodes).toBe(9);
  });
});

describe('source states', () => {
  it('40 ids go in batches of 16, 16 and 8 with one notification each; overlapping lists fetch nothing twice', async () => {
    let inFlight = 0;
    const batches: number[] = [];
    const waiting: (() => void)[] = [];
    host.answer = (name, args) => {
      if (name !== 'knowledge_source_state') return Promise.resolve(null);
      inFlight++;
      return new Promise((resolve) => {
        waiting.push(() => {
          inFlight--;
          resolve({ sourceId: args?.sourceId, state: 'indexed', reason: null, duplicateOf: null });
        });
      });
    };
    const ids = Array.from({ length: 40 }, (_, i) => `r${i}`);
    const listener = vi.fn();
    const unsubscribe = subscribeBrainStore(listener);
    const done = requestSourceStates(ids);
    while (waiting.length > 0) {
      batches.push(inFlight);
      for (const go of waiting.splice(0)) go();
      await settle();
    }
    await done;
    expect(batches).toEqual([16, 16, 8]);
    expect(listener).toHaveBeenCalledTimes(3);
    expect(Object.keys(knownSourceStates(ids))).toHaveLength(40);
    // A second view's overlapping list asks only for the id nobody asked for.
    const again = requestSourceStates([...ids.slice(30), 'r40']);
    await settle();
    for (const go of waiting.splice(0)) go();
    await again;
    unsubscribe();
    expect(calls('knowledge_source_state')).toHaveLength(41);
  });

  it('a rejected id stays unknown and is not asked again', async () => {
    host.answer = async (_name, args) => {
      if (args?.sourceId === 'bad') throw { code: 'E-KN-01', message: 'gone' };
      return { sourceId: args?.sourceId, state: 'pending', reason: null, duplicateOf: null };
    };
    await requestSourceStates(['ok', 'bad']);
    await requestSourceStates(['ok', 'bad']);
    expect(Object.keys(knownSourceStates(['ok', 'bad']))).toEqual(['ok']);
    expect(calls('knowledge_source_state')).toHaveLength(2);
  });

  it('after a change the known states stay until their new answers replace them', async () => {
    vi.useFakeTimers();
    const unsubscribe = subscribeBrainStore(() => undefined);
    const answers: Record<string, string> = { a: 'indexed', b: 'pending' };
    const waiting: (() => void)[] = [];
    host.answer = (name, args) => {
      if (name !== 'knowledge_source_state') return Promise.resolve(null);
      const id = String(args?.sourceId);
      const state = answers[id];
      return new Promise((resolve, reject) => {
        waiting.push(() => (state ? resolve({ sourceId: id, state, reason: null, duplicateOf: null }) : reject({ code: 'E-KN-01', message: 'gone' })));
      });
    };
    const asked = requestSourceStates(['a', 'b']);
    await act(settle);
    for (const go of waiting.splice(0)) go();
    await asked;
    answers.a = 'excluded-user';
    delete answers.b;
    await act(async () => {
      host.emit('knowledge-changed', {});
      vi.advanceTimersByTime(5000);
    });
    const again = requestSourceStates(['a', 'b']);
    await act(settle);
    expect(waiting).toHaveLength(2);
    expect(knownSourceStates(['a', 'b'])).toMatchObject({ a: { state: 'indexed' }, b: { state: 'pending' } });
    for (const go of waiting.splice(0)) go();
    await again;
    expect(knownSourceStates(['a', 'b'])).toEqual({ a: { sourceId: 'a', state: 'excluded-user', reason: null, duplicateOf: null } });
    unsubscribe();
    vi.useRealTimers();
  });
});

describe('source chip', () => {
  const state = (s: SourceState['state']): SourceState => ({ sourceId: 'r1', state: s, reason: null, duplicateOf: null });

  it.each([
    ['locked', 'This recording is in a locked folder. Unlock the folder first.'],
    ['excluded-folder', 'The folder of this recording is left out. Change it at the folder.'],
  ] as const)('a %s chip only toasts', async (name, hint) => {
    const onChanged = vi.fn();
    render(<SourceStateChip state={state(name)} onChanged={onChanged} />);
    fireEvent.click(screen.getByRole('button'));
    await act(settle);
    expect(toastSnapshot().map((t) => t.text)).toEqual([hint]);
    expect(host.calls.filter((c) => c.name.startsWith('knowledge_'))).toEqual([]);
    expect(onChanged).not.toHaveBeenCalled();
  });

  it.each([
    ['duplicate', 'Add', 'knowledge_duplicate_resolve', { id: 'r1', action: 'include' }],
    ['excluded-user', 'Add', 'knowledge_source_set', { sourceIds: ['r1'], include: true }],
    ['indexed', 'Remove', 'knowledge_source_set', { sourceIds: ['r1'], include: false }],
  ] as const)('confirming on a %s chip sends %s', async (name, button, command, args) => {
    const onChanged = vi.fn();
    render(
      <>
        <ConfirmHost />
        <SourceStateChip state={state(name)} onChanged={onChanged} />
      </>,
    );
    fireEvent.click(screen.getByText(name === 'indexed' ? 'In Vuzodo Davad' : name === 'duplicate' ? 'Duplicate' : 'Excluded (by you)'));
    await act(settle);
    fireEvent.click(await screen.findByRole('button', { name: button }));
    await act(settle);
    const sent = host.calls.filter((c) => c.name === 'knowledge_source_set' || c.name === 'knowledge_duplicate_resolve');
    expect(sent).toEqual([expect.objectContaining({ name: command, args })]);
    expect(onChanged).toHaveBeenCalledTimes(1);
  });

  it('names the dot colour of every state', () => {
    expect(['indexed', 'pending', 'excluded-user', 'excluded-folder', 'locked', 'duplicate'].map((s) => sourceStateDot(s as SourceState['state']))).toEqual(
      ['ok', 'brand', 'faint', 'faint', 'warn', 'warn'],
    );
  });
});

describe('local flags and profiles', () => {
  it('a throwing localStorage reads null and ignores writes', () => {
    const get = vi.spyOn(window.localStorage, 'getItem').mockImplementation(() => {
      throw new Error('private');
    });
    const set = vi.spyOn(window.localStorage, 'setItem').mockImplementation(() => {
      throw new Error('private');
    });
    expect(readLocalFlag(TOUR_DONE_KEY)).toBeNull();
    expect(() => writeLocalFlag(TOUR_DONE_KEY, '1')).not.toThrow();
    get.mockRestore();
    set.mockRestore();
  });

  it('a failed profile is asked again; a good one is cached', async () => {
    let fail = true;
    host.answer = async () => {
      if (fail) throw { code: 'E-X', message: 'later' };
      return { notes: '' };
    };
    await expect(loadEntityProfile('n1')).rejects.toBeTruthy();
    fail = false;
    await loadEntityProfile('n1');
    await loadEntityProfile('n1');
    expect(calls('knowledge_profile')).toHaveLength(2);
  });
});

describe('recording chip', () => {
  it('shows the recording state only while the feature is on', async () => {
    for (const enabled of [false, true]) {
      resetBrainStore();
      host.calls.length = 0;
      host.answer = async (name, args) =>
        name === 'brain_status'
          ? { ...status, enabled }
          : { sourceId: args?.sourceId, state: 'indexed', reason: null, duplicateOf: null };
      const view = render(<RecordingSourceChip id="r1" />);
      await act(settle);
      await act(settle);
      expect(screen.queryByText('In Vuzodo Davad') !== null).toBe(enabled);
      expect(calls('knowledge_source_state')).toHaveLength(enabled ? 1 : 0);
      view.unmount();
    }
  });
});
