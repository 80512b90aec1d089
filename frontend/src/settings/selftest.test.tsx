import { describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { fakeHostEachTest, settle, type FakeHost } from '../bridge/fakeHost.test-support';
import { ToastHost } from '../kit';
import { SelfTestCard, speedFactor } from './SelfTestCard';

let host: FakeHost;
fakeHostEachTest((h) => {
  host = h;
});

const called = (name: string) => host.calls.filter((c) => c.name === name);

const result = {
  offlineProof: true,
  networkEvents: 0,
  rtf: 0,
  title: 'Sample',
  text: '<b>hello</b> world',
  vorgangId: 'v1',
  audioSeconds: 75,
  recognitionSeconds: 1.23456,
  summarySeconds: null,
  asrModel: 'tiny-asr',
  llmModel: null,
};

function mountCard(props: Partial<Parameters<typeof SelfTestCard>[0]> = {}) {
  const onModels = vi.fn();
  const onOpen = vi.fn();
  render(
    <>
      <ToastHost />
      <SelfTestCard ready focused={false} onModels={onModels} onOpen={onOpen} {...props} />
    </>,
  );
  return { onModels, onOpen };
}

const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;

describe('self test', () => {
  it.each([
    [0, 1000],
    [0.0005, 1000],
    [0.1, 10],
    [2, 0.5],
  ])('rtf %f gives the factor %f', (rtf, factor) => {
    expect(speedFactor(rtf)).toBeCloseTo(factor, 9);
  });

  it('shows the result: offline badge, factor without decimals, text as text, "–" for a missing summary, open button', async () => {
    host.answer = () => Promise.resolve(result);
    const { onOpen } = mountCard();
    await act(async () => {
      fireEvent.click(button('Start self-test'));
      await settle();
    });
    expect(called('self_test')[0].args).toEqual({ path: null });
    expect(screen.getByText('Works offline')).toBeTruthy();
    expect(screen.getByText('1,000 times faster than real time')).toBeTruthy();
    expect(document.querySelector('.self-test-text b')).toBeNull();
    expect(document.querySelector('.self-test-text')?.textContent).toBe('<b>hello</b> world');
    fireEvent.click(button('Details'));
    expect(document.querySelector('[data-row="summary"]')?.textContent).toBe('–');
    expect(document.querySelector('.self-test-details')?.textContent).toContain('1.23 s');
    fireEvent.click(button('Open recording'));
    expect(onOpen).toHaveBeenCalledWith('v1');
  });

  it('network events show the warning badge and a summary time with one decimal', async () => {
    host.answer = () => Promise.resolve({ ...result, offlineProof: false, networkEvents: 3, summarySeconds: 4.56, vorgangId: null });
    mountCard();
    await act(async () => {
      fireEvent.click(button('Start self-test'));
      await settle();
    });
    expect(screen.getByText('3 network events during the test')).toBeTruthy();
    fireEvent.click(button('Details'));
    expect(document.querySelector('[data-row="summary"]')?.textContent).toBe('4.6 s');
    expect(screen.queryByRole('button', { name: 'Open recording' })).toBeNull();
  });

  it('runs on the chosen file; a cancelled dialog runs nothing', async () => {
    host.answer = () => Promise.resolve(result);
    let picked: unknown = null;
    host.shell = () => Promise.resolve(picked) as never;
    mountCard();
    await act(async () => {
      fireEvent.click(button('Test your own file'));
      await settle();
    });
    expect(called('self_test')).toHaveLength(0);
    picked = '/home/me/talk.wav';
    await act(async () => {
      fireEvent.click(button('Test your own file'));
      await settle();
    });
    expect(called('self_test')[0].args).toEqual({ path: '/home/me/talk.wav' });
  });

  it('a failure leaves no result and its toast retries with the same path', async () => {
    host.answer = () => Promise.reject({ code: 'E-ASR-01', message: 'No model' });
    host.shell = () => Promise.resolve('/a.wav') as never;
    mountCard();
    await act(async () => {
      fireEvent.click(button('Test your own file'));
      await settle();
    });
    expect(document.querySelector('.self-test-result')).toBeNull();
    expect(screen.getByText(/E-ASR-01/)).toBeTruthy();
    await act(async () => {
      fireEvent.click(button('Try again'));
      await settle();
    });
    expect(called('self_test').map((c) => c.args)).toEqual([{ path: '/a.wav' }, { path: '/a.wav' }]);
  });

  it('without a recogniser shows the notice and disables both buttons; while running both are disabled', async () => {
    const { onModels } = mountCard({ ready: false });
    expect(button('Start self-test').disabled).toBe(true);
    expect(button('Test your own file').disabled).toBe(true);
    fireEvent.click(button('Download now'));
    expect(onModels).toHaveBeenCalledTimes(1);
    cleanup();

    host.answer = () => new Promise(() => undefined);
    mountCard();
    await act(async () => {
      fireEvent.click(button('Start self-test'));
      await settle();
    });
    expect(screen.getByText('Processing on this computer …')).toBeTruthy();
    expect(button('Test your own file').disabled).toBe(true);
  });

  it('the focus scrolls the card to the top with its ring, instantly under reduced motion', () => {
    const scroll = vi.fn();
    const original = Element.prototype.scrollIntoView;
    Element.prototype.scrollIntoView = scroll;
    const media = vi.spyOn(window, 'matchMedia').mockImplementation(
      (query: string) => ({ matches: query.includes('reduce'), media: query, addEventListener: () => undefined, removeEventListener: () => undefined }) as unknown as MediaQueryList,
    );
    try {
      mountCard({ focused: true });
      expect(document.getElementById('settings-test')?.classList.contains('self-test-focused')).toBe(true);
      expect(scroll).toHaveBeenCalledWith({ block: 'start', behavior: 'auto' });
    } finally {
      Element.prototype.scrollIntoView = original;
      media.mockRestore();
    }
  });
});
