import { beforeAll, describe, expect, it } from 'vitest';
import { initTexts } from '../i18n';
import {
  activityLine,
  applyDownload,
  applyProcessing,
  nextSpeedSample,
  type DownloadProgress,
  type SpeedSample,
} from './activity';

beforeAll(() => {
  initTexts('en');
});

const MB = 1_000_000;
const dl = (id: string, phase: string, received: number, total: number): DownloadProgress => ({ id, phase, received, total });
const names = new Map([['whisper', 'Whisper Large']]);
const speedOf = (entries: [string, number][]) =>
  new Map<string, SpeedSample>(entries.map(([id, speed]) => [id, { time: 0, received: 0, speed }]));

describe('activityLine', () => {
  it.each([
    ['two downloads sum up', [dl('whisper', 'download', 50 * MB, 100 * MB), dl('llm', 'download', 30 * MB, 300 * MB)], [], 'Downloading Whisper Large +1 · 20 %', 0.2],
    ['an unnamed model shows its id', [dl('llm', 'verify', 999, 1000)], [], 'Checking llm · 99 %', 0.999],
    ['any other phase is unpacking', [dl('whisper', 'extract', 1000, 1000)], [], 'Unpacking Whisper Large · 100 %', 1],
    ['under a minute left', [dl('whisper', 'download', 80 * MB, 400 * MB)], [['whisper', 10 * MB]], 'Downloading Whisper Large · 20 % · 32 seconds left', 0.2],
    ['one second left', [dl('whisper', 'download', 99.5 * MB, 100 * MB)], [['whisper', 1 * MB]], 'Downloading Whisper Large · 99 % · 1 second left', 0.995],
    ['minutes are rounded up', [dl('whisper', 'download', 80 * MB, 400 * MB)], [['whisper', 1 * MB]], 'Downloading Whisper Large · 20 % · 6 minutes left', 0.2],
    ['speeds of all downloads add up', [dl('whisper', 'download', 0, 60 * MB), dl('llm', 'download', 0, 60 * MB)], [['whisper', 1 * MB], ['llm', 1 * MB]], 'Downloading Whisper Large +1 · 0 % · 1 minute left', 0],
    ['no time while the size is unknown', [dl('whisper', 'download', 5 * MB, 0)], [['whisper', 1 * MB]], 'Downloading Whisper Large · 0 %', 0],
    ['no time when the speed is negative', [dl('whisper', 'download', 5 * MB, 10 * MB)], [['whisper', -3]], 'Downloading Whisper Large · 50 %', 0.5],
  ] as const)('%s', (_, downloads, speeds, text, ratio) => {
    const line = activityLine(downloads, speedOf([...speeds] as [string, number][]), names, [{ id: 'r', phase: 'asr', fraction: 0.5 }], null);
    expect(line?.text).toBe(text);
    expect(line?.ratio).toBeCloseTo(ratio);
    expect(line?.cancelId).toBe(downloads[0].id);
  });

  it.each([
    ['one file', { position: 1, total: 1 }, 'Recognising file · 46 %'],
    ['a queue of files', { position: 2, total: 3 }, 'Recognising file · 46 % · 2 of 3 files'],
    ['no queue', null, 'Recognising file · 46 %'],
  ])('without downloads, recognition of %s', (_, queue, text) => {
    const line = activityLine([], new Map(), names, [{ id: 'a', phase: 'asr', fraction: 0.456 }, { id: 'b', phase: 'asr', fraction: 0.9 }], queue);
    expect(line).toEqual({ text, ratio: 0.456, cancelId: null });
  });

  it('is nothing while both lists are empty, whatever the queue says', () => {
    expect(activityLine([], new Map(), names, [], { position: 1, total: 4 })).toBeNull();
  });
});

describe('nextSpeedSample', () => {
  it('measures only across more than 800 ms and then smooths', () => {
    const first = nextSpeedSample(undefined, 0, 10_000);
    expect(first).toEqual({ time: 10_000, received: 0, speed: 0 });
    // Too close: the stored sample stays as it was.
    expect(nextSpeedSample(first, 5 * MB, 10_500)).toBe(first);
    expect(nextSpeedSample(first, 5 * MB, 10_800)).toBe(first);
    const second = nextSpeedSample(first, 2 * MB, 11_000);
    expect(second).toEqual({ time: 11_000, received: 2 * MB, speed: 2 * MB });
    const third = nextSpeedSample(second, 3 * MB, 12_000);
    expect(third.speed).toBeCloseTo(0.7 * 2 * MB + 0.3 * 1 * MB);
  });
});

describe('download and processing lists', () => {
  it('replace a model in place, append new ones and drop finished ones', () => {
    let list = applyDownload([], dl('a', 'download', 1, 10));
    list = applyDownload(list, dl('b', 'download', 1, 10));
    list = applyDownload(list, dl('a', 'verify', 10, 10));
    expect(list.map((d) => `${d.id}:${d.phase}`)).toEqual(['a:verify', 'b:download']);
    expect(applyDownload(list, dl('a', 'done', 10, 10)).map((d) => d.id)).toEqual(['b']);
  });

  it('keep recordings in recognition and drop them at its end phases only', () => {
    let list = applyProcessing([], { id: 'r', phase: 'asr', fraction: 0.2 });
    list = applyProcessing(list, { id: 'r', phase: 'rules', fraction: 0.9 });
    expect(list).toEqual([{ id: 'r', phase: 'asr', fraction: 0.2 }]);
    for (const phase of ['done', 'error', 'summary', 'loading']) {
      expect(applyProcessing(list, { id: 'r', phase, fraction: 1 })).toEqual([]);
    }
  });
});
