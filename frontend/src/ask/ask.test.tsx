import { describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen } from '@testing-library/react';
import { fakeHostEachTest, settle, type FakeHost } from '../bridge/fakeHost.test-support';
import { toastSnapshot } from '../toast';
import { AskPanel, citationParts, documentLines, gigabytes, lastHeading } from './AskPanel';
import type { AskSource } from './useAskState';

let host: FakeHost;
fakeHostEachTest((h) => {
  host = h;
});

const calls = (name: string) => host.calls.filter((c) => c.name === name);
const ready = { available: true, modelId: 'chat', modelName: 'Chat', unlockModel: null, strictOffline: false, installed: true };

const source = (index: number, extra: Partial<AskSource> = {}): AskSource => ({
  index,
  sourceId: `s${index}`,
  sourceKind: 'recording',
  title: `Source ${index}`,
  start: null,
  heading: null,
  snippet: '',
  ...extra,
});

// The core's ask commands, each replaceable per test.
function fakeCore(overrides: Record<string, (args: Record<string, unknown> | undefined) => unknown> = {}) {
  host.answer = async (name, args) => {
    if (overrides[name]) return overrides[name](args);
    switch (name) {
      case 'ask_status':
        return ready;
      case 'ask_conversations':
        return [];
      case 'ask_conversation':
        return { id: args?.id, title: 'Asked', scope: { kind: 'all', id: null }, messages: [] };
      default:
        return null;
    }
  };
}

async function type(text: string) {
  const field = screen.getByLabelText('Your question') as HTMLTextAreaElement;
  fireEvent.change(field, { target: { value: text } });
  return field;
}

describe('ask panel', () => {
  it('the first question shows at once under its title, then the streamed answer', async () => {
    fakeCore({ ask_send: () => ({ conversationId: 'c1', messageId: 'm2' }) });
    render(<AskPanel onOpen={() => undefined} />);
    await act(settle);
    const field = await type('Who called on Monday?');
    fireEvent.keyDown(field, { key: 'Enter' });
    await act(settle);
    expect(screen.getByRole('heading', { name: 'Who called on Monday?' })).toBeTruthy();
    expect(screen.getByText('Who called on Monday?', { selector: 'p' })).toBeTruthy();
    expect(field.value).toBe('');
    await act(async () => {
      host.emit('ask-token', { conversationId: 'c1', messageId: 'm2', text: 'Anna called', done: false });
      await settle();
    });
    expect(screen.getByText('Anna called')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Stop' })).toBeTruthy();
  });

  it('a final token that comes before the send answer leaves nothing pending', async () => {
    let release: () => void = () => undefined;
    fakeCore({
      ask_send: () =>
        new Promise((resolve) => {
          release = () => resolve({ conversationId: 'c1', messageId: 'm2' });
        }),
    });
    render(<AskPanel onOpen={() => undefined} />);
    await act(settle);
    fireEvent.keyDown(await type('Anything?'), { key: 'Enter' });
    await act(async () => {
      host.emit('ask-token', { conversationId: 'c1', messageId: 'm2', text: 'The model failed.', done: true });
      await settle();
      release();
      await settle();
    });
    expect(screen.queryByText(/Thinking|thinking/)).toBeNull();
    expect(screen.queryByRole('button', { name: 'Stop' })).toBeNull();
    expect(calls('ask_conversation').map((c) => c.args?.id)).toContain('c1');
  });

  it('E-ASK-02 shows the toast and returns the question; Enter during composition sends nothing', async () => {
    fakeCore({
      ask_send: () => {
        throw { code: 'E-ASK-02', message: 'Dovar is still answering. Wait a moment or stop it.' };
      },
    });
    render(<AskPanel onOpen={() => undefined} />);
    await act(settle);
    const field = await type('Again?');
    fireEvent.keyDown(field, { key: 'Enter', isComposing: true });
    await act(settle);
    expect(calls('ask_send')).toHaveLength(0);
    fireEvent.keyDown(field, { key: 'Enter' });
    await act(settle);
    expect(calls('ask_send')).toHaveLength(1);
    expect(field.value).toBe('Again?');
    expect(toastSnapshot().map((t) => t.text).join()).toContain('Dovar is still answering');
  });

  it('thumbs up twice leaves the answer unrated; a citation opens its recording at its position', async () => {
    let stored = 0;
    fakeCore({
      ask_rate: (args) => (stored = stored === args?.rating ? 0 : Number(args?.rating)),
      ask_conversations: () => [{ id: 'c1', title: 'Old', updatedMs: 1, running: false }],
      ask_conversation: () => ({
        id: 'c1',
        title: 'Old',
        scope: { kind: 'all', id: null },
        messages: [
          { id: 'm1', role: 'user', text: 'Q', sources: [], createdMs: 1, rating: 0, state: 'done' },
          {
            id: 'm2',
            role: 'assistant',
            text: 'Anna [1] and [1234].',
            sources: [source(1, { start: 65 })],
            createdMs: 2,
            rating: 0,
            state: 'done',
          },
        ],
      }),
    });
    const onOpen = vi.fn();
    render(<AskPanel onOpen={onOpen} onClose={() => undefined} />);
    await act(settle);
    fireEvent.click(screen.getByText('Old', { selector: '.ask-list-title' }));
    await act(settle);
    const up = screen.getByRole('button', { name: 'Helpful' });
    fireEvent.click(up);
    await act(settle);
    expect(up.getAttribute('aria-pressed')).toBe('true');
    fireEvent.click(up);
    await act(settle);
    expect(up.getAttribute('aria-pressed')).toBe('false');
    expect(screen.getByText(/and \[1234\]\./)).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: '1' }));
    expect(onOpen).toHaveBeenCalledWith('s1', 65);
  });

  it.each([
    [{ ...ready, available: false, unlockModel: null }, 'No chat model fits this computer.'],
    [{ ...ready, available: false, strictOffline: true, unlockModel: { id: 'chat', sizeBytes: 2e9, installed: false } }, 'Strictly offline is on, so no model can be downloaded.'],
    [{ ...ready, available: false, unlockModel: { id: 'chat', sizeBytes: 2254857830, installed: false } }, 'Load chat model (2.1 GB)'],
  ])('locked state %#', async (status, text) => {
    fakeCore({ ask_status: () => status });
    render(<AskPanel onOpen={() => undefined} />);
    await act(settle);
    expect(screen.getByText(text)).toBeTruthy();
    expect(screen.queryAllByRole('button', { name: /Load chat model|Turn on chat/ })).toHaveLength(text.startsWith('Load') ? 1 : 0);
  });

  it('the download shows its percentage, and the installed model reloads the status', async () => {
    let available = false;
    fakeCore({
      ask_status: () => ({ ...ready, available, unlockModel: { id: 'chat', sizeBytes: 1e9, installed: false } }),
    });
    render(<AskPanel onOpen={() => undefined} />);
    await act(settle);
    fireEvent.click(screen.getByRole('button', { name: /Load chat model/ }));
    await act(settle);
    expect(calls('model_install')[0].args).toEqual({ id: 'chat' });
    await act(async () => {
      host.emit('model-progress', { id: 'chat', phase: 'download', received: 427, total: 1000 });
      host.emit('model-progress', { id: 'other', phase: 'download', received: 999, total: 1000 });
      await settle();
    });
    expect(screen.getByText('Loading chat model … 42 %')).toBeTruthy();
    available = true;
    await act(async () => {
      host.emit('model-installed', { id: 'chat', ok: true });
      await settle();
    });
    expect(screen.getByLabelText('Your question')).toBeTruthy();
  });
});

describe('answer helpers', () => {
  it('cites only one to three digits naming a known source', () => {
    const parts = citationParts('A [1], B [2], C [1234], D [x].', [source(1), source(1234)]);
    expect(parts.map((p) => (typeof p === 'string' ? p : `<${p.index}>`)).join('')).toBe('A <1>, B [2], C [1234], D [x].');
  });

  it.each([
    ['A > B', 'B'],
    ['  Intro  ', 'Intro'],
    ['A >', null],
    [null, null],
  ])('heading path %j opens at %j', (path, want) => {
    expect(lastHeading(path)).toBe(want);
  });

  it('reads a document by lines: headings up to six marks, blanks dropped, the rest as written', () => {
    expect(documentLines('---\r\ntitle: x\r\n---\r\n\r\n# One\n####### seven\n## Two  \n  [[a|b]]  ')).toEqual([
      { heading: 0, text: '---' },
      { heading: 0, text: 'title: x' },
      { heading: 0, text: '---' },
      { heading: 1, text: 'One' },
      { heading: 0, text: '####### seven' },
      { heading: 2, text: 'Two' },
      { heading: 0, text: '  [[a|b]]' },
    ]);
  });

  it.each([
    [2254857830, '2.1'],
    [8589934592, '8'],
  ])('%d bytes are %s GB', (bytes, want) => {
    expect(gigabytes(bytes)).toBe(want);
  });
});
