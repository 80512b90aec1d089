import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, render } from '@testing-library/react';
import { LevelMeter, ProgressBar, TrafficLight } from './status';

afterEach(cleanup);

function lit(container: HTMLElement) {
  return [...container.querySelectorAll('.kit-level-segment')].map((segment) =>
    [...segment.classList].find((name) => name.startsWith('kit-lit-')) ?? null,
  );
}

describe('LevelMeter', () => {
  it.each([
    [0, 0],
    [0.001, 1],
    [1 / 24, 1],
    [0.5, 12],
    [0.51, 13],
    [0.99, 24],
    [1, 24],
    [1.7, 24],
    [-0.2, 0],
    [Number.NaN, 0],
  ])('meter %d lights %d of 24 segments, from the left', (meter, count) => {
    const { container } = render(<LevelMeter meter={meter} zone="green" />);
    const segments = lit(container);
    expect(segments).toHaveLength(24);
    expect(segments.filter(Boolean)).toHaveLength(count);
    expect(segments.slice(0, count).every(Boolean)).toBe(true);
  });

  it.each([
    ['green', 'ok'],
    ['orange', 'warn'],
    ['red', 'bad'],
    [undefined, 'bad'],
  ])('zone %s lights in the %s colour, hint dot included', (zone, tone) => {
    const { container, getByText } = render(<LevelMeter meter={0.5} zone={zone} hint="Speak now" />);
    expect(new Set(lit(container).filter(Boolean))).toEqual(new Set([`kit-lit-${tone}`]));
    expect(getByText('Speak now').querySelector(`.kit-dot-${tone}`)).not.toBeNull();
  });

  it('draws no hint line without a hint', () => {
    const { container } = render(<LevelMeter meter={0.3} zone="green" />);
    expect(container.querySelector('.kit-level-hint')).toBeNull();
  });
});

describe('ProgressBar', () => {
  it.each([
    [0, '2%', '0'],
    [0.004, '2%', '0'],
    [0.375, '37.5%', '38'],
    [1, '100%', '100'],
    [1.5, '100%', '100'],
    [-1, '2%', '0'],
    [Number.NaN, '2%', '0'],
  ])('value %d draws the bar %s wide and reports %s percent', (value, width, percent) => {
    const { getByRole } = render(<ProgressBar value={value} tone="mint" />);
    const bar = getByRole('progressbar');
    expect(bar.getAttribute('aria-valuenow')).toBe(percent);
    expect((bar.firstElementChild as HTMLElement).style.width).toBe(width);
  });
});

describe('TrafficLight', () => {
  it.each([
    ['green', 'ok'],
    ['yellow', 'warn'],
    ['red', 'bad'],
    ['', 'bad'],
  ])('light %j shows the %s dot', (light, tone) => {
    const { container } = render(<TrafficLight light={light} label="Fit" />);
    expect(container.querySelector(`.kit-dot-${tone}`)).not.toBeNull();
  });
});
