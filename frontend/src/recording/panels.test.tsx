import { afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { installFakeHost, removeHost, settle, type FakeHost } from '../bridge/fakeHost.test-support';
import { templatesCache } from '../bridge';
import { RecordingView } from '../app/views/RecordingView';
import { initTexts } from '../i18n';
import { ConfirmHost } from '../kit';
import { TemplatesCard } from '../settings/TemplatesCard';
import { dismissToast, toastSnapshot } from '../toast';
import { AnonymizationPanel } from './AnonymizationPanel';
import { AudioPlayer, playerClock } from './AudioPlayer';
import { resetPlaybackGuard } from './playbackGuard';
import { TemplateEditor } from './TemplateEditor';
import type { Template } from './templates';
import type { Vorgang } from './vorgang';
import { resetBrainStore } from '../brain/store';

let host: FakeHost;
let answers: Record<string, (args?: Record<string, unknown>) => unknown>;
beforeAll(() => {
  initTexts('en');
});
beforeEach(() => {
  host = installFakeHost('main');
  answers = {};
  host.answer = (name, args) => {
    const a = answers[name];
    if (!a) return Promise.resolve(null);
    try {
      return Promise.resolve(a(args));
    } catch (error) {
      return Promise.reject(error);
    }
  };
  resetPlaybackGuard();
});
afterEach(() => {
  cleanup();
  removeHost();
  for (const toast of toastSnapshot()) dismissToast(toast.id);
});

const called = (name: string) => host.calls.filter((c) => c.name === name);

const MEETING: Vorgang = {
  id: 'r1',
  title: 'Meeting',
  text: 'A. B. C.',
  rawText: 'a b c',
  status: 'done',
  category: 'meeting',
  recordedMs: Date.UTC(2026, 0, 5, 12),
  durationSeconds: 30,
  hasAudio: true,
  segments: [
    { start: 0, end: 10, text: 'First part.', speaker: 0 },
    { start: 10, end: 20, text: 'Second part.', speaker: 1 },
    { start: 20, end: 30, text: 'Third part.', speaker: 0 },
  ],
};

describe('RecordingView', () => {
  it.each([
    ['off', false],
    ['on', true],
  ])('the connections tab comes with the knowledge feature (%s)', async (_, on) => {
    resetBrainStore();
    const opened: string[] = [];
    answers.vorgang_get = () => MEETING;
    answers.brain_status = () => ({ enabled: on, ready: on, missingModels: [], sources: 1, pending: 0, nodes: 2 });
    answers.knowledge_related = (args) =>
      args?.sourceId === 'r1'
        ? [
            { node: { id: 'anna', kind: 'person', label: 'Anna', weight: 3, cluster: null, sourceIds: ['r1'], updatedMs: 0 }, reason: 'Named 3 times' },
            { node: { id: 'r1', kind: 'recording', label: 'Meeting', weight: 1, cluster: null, sourceIds: ['r1'], updatedMs: 0 }, reason: 'itself' },
          ]
        : [];
    render(<RecordingView id="r1" revision={0} seek={null} onBack={() => undefined} onDeleted={() => undefined} onOpenNode={(id) => opened.push(id)} />);
    await act(settle);
    await act(settle);
    expect(screen.queryByRole('tab', { name: /Connections/ }) !== null).toBe(on);
    fireEvent.keyDown(window, { key: '5', code: 'Digit5', ctrlKey: true });
    await act(settle);
    await act(settle);
    expect(screen.getByRole('tab', { selected: true }).textContent).toContain(on ? 'Connections' : 'Transcript');
    if (!on) return;
    // The tab's module loads on first use.
    await waitFor(() => expect(document.querySelector('.connections-row')).not.toBeNull(), { timeout: 20000 });
    expect(called('knowledge_related').map((c) => c.args)).toEqual([{ sourceId: 'r1' }]);
    // The recording itself is the centre, never a row of its own.
    const rows = document.querySelectorAll('.connections-row');
    expect([...rows].map((r) => r.textContent)).toEqual(['AnnaNamed 3 times']);
    fireEvent.click(rows[0]);
    expect(opened).toEqual(['anna']);
  });

  it('a recording connected to nothing but itself shows the empty state, not an empty map', async () => {
    resetBrainStore();
    answers.vorgang_get = () => MEETING;
    answers.brain_status = () => ({ enabled: true, ready: true, missingModels: [], sources: 1, pending: 0, nodes: 1 });
    answers.knowledge_related = () => [{ node: { id: 'r1', kind: 'recording', label: 'Meeting', weight: 1, cluster: null, sourceIds: ['r1'], updatedMs: 0 }, reason: '' }];
    render(<RecordingView id="r1" revision={0} seek={null} onBack={() => undefined} onDeleted={() => undefined} onOpenNode={() => undefined} />);
    await act(settle);
    await act(settle);
    fireEvent.click(screen.getByRole('tab', { name: /Connections/ }));
    await waitFor(() => expect(screen.getByText('No connections yet.')).toBeTruthy(), { timeout: 20000 });
    expect(document.querySelector('.connections-graph')).toBeNull();
  });

  it('an imported file that ended early says where; a whole one says nothing', async () => {
    resetBrainStore();
    answers.brain_status = () => ({ enabled: false, ready: false, missingModels: [], sources: 0, pending: 0, nodes: 0 });
    answers.vorgang_get = () => ({ ...MEETING, audioNotes: { endedEarlyMs: 61400 } });
    const { unmount } = render(<RecordingView id="r1" revision={0} seek={null} onBack={() => undefined} onDeleted={() => undefined} onOpenNode={() => undefined} />);
    await waitFor(() => expect(screen.getByText('The file ended early at 1:01. The recording keeps the audio up to there.')).toBeTruthy());
    unmount();
    answers.vorgang_get = () => MEETING;
    render(<RecordingView id="r1" revision={0} seek={null} onBack={() => undefined} onDeleted={() => undefined} onOpenNode={() => undefined} />);
    await act(settle);
    await act(settle);
    expect(screen.queryByText(/ended early/)).toBeNull();
  });

  it('opened at a time: the transcript tab, the player there without playing, its paragraph highlighted', async () => {
    answers.vorgang_get = () => MEETING;
    answers.vorgang_audio_info = () => ({ peaks: [0.2, 0.5] });
    let played = 0;
    const proto = window.HTMLMediaElement.prototype;
    const play = proto.play;
    proto.play = function () {
      played++;
      return Promise.resolve();
    };
    try {
      render(<RecordingView id="r1" revision={0} seek={12.5} onBack={() => undefined} onDeleted={() => undefined} onOpenNode={() => undefined} />);
      await act(settle);
      await act(settle);
      expect(screen.getByRole('tab', { selected: true }).textContent).toContain('Transcript');
      const audio = document.querySelector('audio')!;
      expect(audio.currentTime).toBeCloseTo(12.5);
      expect(played).toBe(0);
      expect(document.querySelector('.transcript-flash')?.getAttribute('data-paragraph')).toBe('1');
    } finally {
      proto.play = play;
    }
  });

  it('draws 80 skeleton bars when the waveform fails, and no player without audio', async () => {
    answers.vorgang_get = () => MEETING;
    answers.vorgang_audio_info = () => {
      throw { code: 'E-AUDIO-02', message: 'gone' };
    };
    const { unmount } = render(<RecordingView id="r1" revision={0} seek={null} onBack={() => undefined} onDeleted={() => undefined} onOpenNode={() => undefined} />);
    await act(settle);
    await act(settle);
    expect(document.querySelectorAll('.audio-bar-skeleton')).toHaveLength(80);
    expect((screen.getByRole('button', { name: 'Play' }) as HTMLButtonElement).disabled).toBe(false);
    unmount();
    answers.vorgang_get = () => ({ ...MEETING, hasAudio: false });
    render(<RecordingView id="r1" revision={0} seek={null} onBack={() => undefined} onDeleted={() => undefined} onOpenNode={() => undefined} />);
    await act(settle);
    expect(document.querySelector('audio')).toBeNull();
  });
});

describe('playerClock', () => {
  it.each([
    ['the header\'s length wins over the element\'s', 0, 30.4, 30.6, ['0:00', '0:31']],
    ['the end reads the length, not a second less', 30.6, 30.6, 30.6, ['0:31', '0:31']],
    ['without a known length the element\'s', 12.4, 59.5, undefined, ['0:12', '1:00']],
    ['a position past the length is held at it', 31.2, 31.2, 30.6, ['0:31', '0:31']],
    ['nothing known yet', 0, NaN, undefined, ['0:00', '0:00']],
  ])('%s', (_, current, element, length, want) => {
    expect(playerClock(current, element, length)).toEqual(want);
  });
});

describe('AudioPlayer', () => {
  it.each([
    ['an unreadable source falls back to the bytes', 4, 1],
    ['a refused recording does not', 2, 0],
  ])('%s', async (_, code, fetched) => {
    answers.vorgang_audio_info = () => ({ peaks: [0.5], mime: 'audio/wav' });
    answers.vorgang_audio = () => new ArrayBuffer(8);
    render(<AudioPlayer id="r1" seek={null} onTime={() => undefined} />);
    await act(settle);
    const audio = document.querySelector('audio')!;
    expect(audio.getAttribute('src') ?? audio.src).toContain('r1');
    Object.defineProperty(audio, 'error', { value: { code }, configurable: true });
    await act(async () => {
      audio.dispatchEvent(new Event('error'));
      await settle();
    });
    expect(called('vorgang_audio')).toHaveLength(fetched);
    expect(audio.src.startsWith('blob:')).toBe(fetched === 1);
  });
});

describe('AnonymizationPanel', () => {
  it('a failed run offers "Try again" with the same marks and exclusions', async () => {
    let runs = 0;
    answers.anonymize_run = () => {
      runs++;
      throw { code: 'E-ANON-01', message: 'failed' };
    };
    const vorgang: Vorgang = {
      ...MEETING,
      anonymized: {
        text: 'Hi [PERSON_1]',
        entries: [{ token: '[PERSON_1]', original: 'Anna', category: 'PERSON', source: 'manual' }],
        excluded: ['Bonn'],
      },
    };
    render(<AnonymizationPanel vorgang={vorgang} onChanged={() => undefined} />);
    await act(settle);
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: /Anonymise again/ }));
      await settle();
    });
    const toast = toastSnapshot().at(-1)!;
    expect(toast.action?.label).toBe('Try again');
    await act(async () => {
      toast.action!.run();
      await settle();
    });
    const sent = called('anonymize_run').map((c) => c.args);
    expect(runs).toBe(2);
    expect(sent[1]).toEqual(sent[0]);
    expect(sent[0]).toEqual({ id: 'r1', manual: [{ text: 'Anna', category: 'PERSON', source: 'manual' }], excluded: ['Bonn'] });
  });
});

const tpl = (id: string, over: Partial<Template> = {}): Template => ({
  id,
  name: id,
  instruction: `do ${id}`,
  markdown: true,
  sign: false,
  visible: true,
  builtin: null,
  customized: false,
  ...over,
});

describe('TemplatesCard and TemplateEditor', () => {
  it('moves by swapping neighbours, never the first up, and saves the visibility', async () => {
    const list = [tpl('a', { builtin: 'email' }), tpl('b'), tpl('c')];
    templatesCache.set(list as unknown as Record<string, unknown>[]);
    answers.templates_order = (args) => (args!.ids as string[]).map((id) => list.find((x) => x.id === id));
    render(<TemplatesCard />);
    const ups = screen.getAllByRole('button', { name: 'Move up' }) as HTMLButtonElement[];
    const downs = screen.getAllByRole('button', { name: 'Move down' }) as HTMLButtonElement[];
    expect(ups[0].disabled).toBe(true);
    expect(downs[2].disabled).toBe(true);
    await act(async () => {
      fireEvent.click(ups[2]);
      await settle();
    });
    expect(called('templates_order')[0].args).toEqual({ ids: ['a', 'c', 'b'] });
    expect(Array.from(document.querySelectorAll('.templates-row')).map((r) => r.getAttribute('data-template-id'))).toEqual(['a', 'c', 'b']);
    await act(async () => {
      fireEvent.click(screen.getAllByRole('switch')[0]);
      await settle();
    });
    expect(called('template_save')[0].args).toEqual({ input: { id: 'a', name: 'a', instruction: 'do a', markdown: true, sign: false, visible: false } });
  });

  it('a built-in template: the name disabled, reset takes the answer, and its save depends on the instruction alone', async () => {
    const builtin = tpl('email', { builtin: 'email', name: 'Email', customized: true, instruction: 'mine' });
    answers.template_reset = () => ({ ...builtin, instruction: 'the default', customized: false });
    render(<TemplateEditor template={builtin} onClose={() => undefined} />);
    const name = document.querySelector('.template-name') as HTMLInputElement;
    expect(name.disabled).toBe(true);
    const field = document.querySelector('.template-instruction') as HTMLTextAreaElement;
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: /Reset/ }));
      await settle();
    });
    expect(called('template_reset')[0].args).toEqual({ id: 'email' });
    expect(field.value).toBe('the default');
    fireEvent.change(field, { target: { value: '  ' } });
    expect((screen.getByRole('button', { name: 'Save' }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('deletes a template of the user only after the confirmation', async () => {
    let closed = 0;
    render(
      <>
        <ConfirmHost />
        <TemplateEditor template={tpl('mine')} onClose={() => closed++} />
      </>,
    );
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: /Delete/ }));
      await settle();
    });
    expect(called('template_delete')).toHaveLength(0);
    const confirm = document.querySelector('.kit-confirm .kit-button-danger') as HTMLButtonElement;
    await act(async () => {
      fireEvent.click(confirm);
      await settle();
      await settle();
    });
    expect(called('template_delete')[0].args).toEqual({ id: 'mine' });
    expect(closed).toBe(1);
  });
});
