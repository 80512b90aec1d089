import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { Button, Segmented, Select, TabBar, Toggle } from './controls';
import { Disclosure } from './layout';
import { Modal } from './Modal';
import { CountUp, Notice, type Tone } from './status';

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

function deferred() {
  let resolve!: () => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<void>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

describe('Button', () => {
  it.each(['resolves', 'rejects'] as const)(
    'stays busy and disabled until the action %s, and runs it once meanwhile',
    async (outcome) => {
      const work = deferred();
      const onClick = vi.fn(() => work.promise);
      render(<Button icon="check" onClick={onClick}>Save</Button>);
      const button = screen.getByRole('button', { name: 'Save' }) as HTMLButtonElement;
      fireEvent.click(button);
      fireEvent.click(button);
      expect(onClick).toHaveBeenCalledOnce();
      expect(button.disabled).toBe(true);
      expect(button.getAttribute('aria-busy')).toBe('true');
      expect(button.querySelector('.kit-spinner')).not.toBeNull();
      expect(button.querySelector('svg')).toBeNull();
      await act(async () => {
        if (outcome === 'resolves') work.resolve();
        else work.reject(new Error('no'));
        await work.promise.catch(() => {});
      });
      expect(button.disabled).toBe(false);
      expect(button.getAttribute('aria-busy')).toBeNull();
      expect(button.querySelector('svg[data-icon="check"]')).not.toBeNull();
    },
  );

  it('is busy and disabled when told, and a plain handler leaves it idle', () => {
    const onClick = vi.fn(() => 'not a promise');
    const { rerender } = render(<Button busy onClick={onClick}>Go</Button>);
    const button = screen.getByRole('button') as HTMLButtonElement;
    expect(button.disabled).toBe(true);
    rerender(<Button variant="danger" onClick={onClick}>Go</Button>);
    fireEvent.click(button);
    expect(onClick).toHaveBeenCalledOnce();
    expect(button.disabled).toBe(false);
    expect(button.className).toContain('kit-button-danger');
    expect(button.type).toBe('button');
  });
});

describe('Toggle', () => {
  it.each([true, false])('checked %s reports its state and asks for the opposite', (checked) => {
    const onChange = vi.fn();
    render(<Toggle checked={checked} onChange={onChange} label="Autostart" description="Opens hidden." />);
    const toggle = screen.getByRole('switch', { name: 'Autostart' });
    expect(toggle.getAttribute('aria-checked')).toBe(String(checked));
    fireEvent.click(toggle);
    expect(onChange).toHaveBeenCalledExactlyOnceWith(!checked);
  });

  it('takes no clicks while disabled', () => {
    const onChange = vi.fn();
    render(<Toggle checked onChange={onChange} label="Autostart" disabled />);
    fireEvent.click(screen.getByRole('switch'));
    expect(onChange).not.toHaveBeenCalled();
  });
});

describe('choices', () => {
  const options = [
    { value: 'a', label: 'Alpha' },
    { value: 'b', label: 'Beta' },
    { value: 'c', label: 'Gamma', disabled: true },
  ] as const;

  it('Segmented is a radio group that reports only a new choice', () => {
    const onChange = vi.fn();
    render(<Segmented value="a" options={options} onChange={onChange} label="Mode" />);
    expect(screen.getByRole('radiogroup', { name: 'Mode' })).toBeTruthy();
    expect(screen.getByRole('radio', { name: 'Alpha' }).getAttribute('aria-checked')).toBe('true');
    fireEvent.click(screen.getByRole('radio', { name: 'Alpha' }));
    fireEvent.click(screen.getByRole('radio', { name: 'Gamma' }));
    fireEvent.click(screen.getByRole('radio', { name: 'Beta' }));
    expect(onChange.mock.calls).toEqual([['b']]);
  });

  it('Select is named by its label and reports the chosen value', () => {
    const onChange = vi.fn();
    render(<Select value="b" options={options} onChange={onChange} label="Language" />);
    const select = screen.getByRole('combobox', { name: 'Language' }) as HTMLSelectElement;
    expect(select.value).toBe('b');
    fireEvent.change(select, { target: { value: 'a' } });
    expect(onChange).toHaveBeenCalledExactlyOnceWith('a');
  });

  it('TabBar marks the selected tab, shows counts and moves its indicator with the value', () => {
    function Tabs() {
      const [value, setValue] = useState<'x' | 'y'>('x');
      return (
        <TabBar
          value={value}
          onChange={setValue}
          label="Parts"
          tabs={[
            { value: 'x', label: 'Text', icon: 'text' },
            { value: 'y', label: 'People', icon: 'users', count: 3 },
          ]}
        />
      );
    }
    render(<Tabs />);
    const [text, people] = screen.getAllByRole('tab');
    vi.spyOn(people!, 'offsetLeft', 'get').mockReturnValue(90);
    vi.spyOn(people!, 'offsetWidth', 'get').mockReturnValue(70);
    expect(text!.getAttribute('aria-selected')).toBe('true');
    expect(people!.textContent).toBe('People3');
    fireEvent.click(people!);
    expect(people!.getAttribute('aria-selected')).toBe('true');
    const indicator = document.querySelector('.kit-tab-indicator') as HTMLElement;
    expect(indicator.style.transform).toBe('translateX(90px)');
    expect(indicator.style.width).toBe('70px');
  });
});

describe('Modal', () => {
  it('opens and closes with `open` and runs onClose on every close, Escape included', () => {
    const onClose = vi.fn();
    const { rerender } = render(
      <Modal open={false} onClose={onClose} title="Title" footer={<button>Ok</button>}>
        Body
      </Modal>,
    );
    const dialog = document.querySelector('dialog')!;
    expect(dialog.open).toBe(false);
    expect(screen.queryByText('Body')).toBeNull();

    rerender(<Modal open onClose={onClose} title="Title" footer={<button>Ok</button>}>Body</Modal>);
    expect(dialog.open).toBe(true);
    expect(screen.getByText('Body')).toBeTruthy();
    expect(dialog.getAttribute('aria-labelledby')).toBe(screen.getByText('Title').id);

    act(() => dialog.close());
    expect(onClose).toHaveBeenCalledOnce();

    rerender(<Modal open={false} onClose={onClose} title="Title">Body</Modal>);
    rerender(<Modal open onClose={onClose} title="Title">Body</Modal>);
    rerender(<Modal open={false} onClose={onClose} title="Title">Body</Modal>);
    expect(dialog.open).toBe(false);
    expect(onClose).toHaveBeenCalledTimes(2);
  });
});

describe('Notice', () => {
  it.each([
    ['bad', 'alert', 'alert'],
    ['warn', 'alert', 'status'],
    ['ok', 'check', 'status'],
    ['neutral', 'info', 'status'],
    ['brand', 'info', 'status'],
  ] as Array<[Tone, string, string]>)('a %s notice shows the %s icon and is announced as %s', (tone, icon, role) => {
    render(<Notice tone={tone} title="Heads up">Body</Notice>);
    const notice = screen.getByRole(role);
    expect(notice.querySelector(`svg[data-icon="${icon}"]`)).not.toBeNull();
    expect(notice.className).toContain(`tone-${tone}`);
  });
});

describe('Disclosure', () => {
  it('shows its children only while open', () => {
    render(<Disclosure label="Why?">Because.</Disclosure>);
    const toggle = screen.getByRole('button', { name: /Why\?/ });
    expect(screen.queryByText('Because.')).toBeNull();
    fireEvent.click(toggle);
    expect(toggle.getAttribute('aria-expanded')).toBe('true');
    expect(screen.getByText('Because.')).toBeTruthy();
    fireEvent.click(toggle);
    expect(screen.queryByText('Because.')).toBeNull();
  });
});

function reducedMotion(on: boolean) {
  vi.spyOn(window, 'matchMedia').mockImplementation(
    (query: string) =>
      ({
        matches: on && query.includes('reduce'),
        media: query,
        addEventListener: () => {},
        removeEventListener: () => {},
      }) as unknown as MediaQueryList,
  );
}

describe('CountUp', () => {
  const shown = () => Number(document.querySelector('.tabular')!.textContent);

  it('runs from 0 to the value in 900 ms with an ease-out, restarting on a new value', () => {
    reducedMotion(false);
    vi.useFakeTimers({ toFake: ['requestAnimationFrame', 'cancelAnimationFrame', 'performance'] });
    const { rerender } = render(<CountUp value={1000} />);
    expect(shown()).toBe(0);
    act(() => vi.advanceTimersByTime(450));
    // 1 − (1 − p)³ is 0.875 at half time; frames land every 16 ms.
    expect(shown()).toBeGreaterThan(840);
    expect(shown()).toBeLessThan(900);
    act(() => vi.advanceTimersByTime(500));
    expect(shown()).toBe(1000);

    rerender(<CountUp value={40} format={(n) => String(Math.floor(n))} />);
    expect(shown()).toBe(0);
    act(() => vi.advanceTimersByTime(1000));
    expect(shown()).toBe(40);
  });

  it('shows the value at once under reduced motion', () => {
    reducedMotion(true);
    render(<CountUp value={1234} />);
    expect(shown()).toBe(1234);
  });
});
