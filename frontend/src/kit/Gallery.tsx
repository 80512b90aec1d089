import { useState } from 'react';
import { createRoot } from 'react-dom/client';
import { showToast } from '../toast';
import { Button, Segmented, Select, TabBar, Toggle } from './controls';
import { askName, ConfirmHost, confirmAction, confirmDelete, promptDialog, PromptHost } from './dialogs';
import { ICON_NAMES, Icon } from './icons';
import { KeyCombo } from './KeyCombo';
import { Card, Disclosure, EmptyState, Field, PageHeader } from './layout';
import { Modal } from './Modal';
import {
  AiPlaceholder,
  AiText,
  Badge,
  CountUp,
  LevelMeter,
  Notice,
  ProgressBar,
  Skeleton,
  TrafficLight,
  type Tone,
} from './status';
import { installTheme } from './theme';
import { ToastHost } from './ToastHost';
import './theme.css';
import './kit.css';

const TONES: Tone[] = ['neutral', 'ok', 'warn', 'bad', 'brand', 'mint'];

/** Every kit component in its states, for browser tests and screenshots; never part of the program. */
export function Gallery() {
  const [toggle, setToggle] = useState(true);
  const [mode, setMode] = useState<'local' | 'cloud' | 'off'>('local');
  const [lang, setLang] = useState<'en' | 'de'>('en');
  const [tab, setTab] = useState<'text' | 'people' | 'summary'>('text');
  const [modal, setModal] = useState(false);
  const [answer, setAnswer] = useState('');
  const [level, setLevel] = useState(0.5);

  return (
    <main className="kit-gallery" style={{ position: 'relative', maxWidth: 1080, margin: '0 auto', padding: 32 }}>
      <div className="dot-grid" />
      <PageHeader
        title="Kit"
        description="Every component in its states."
        actions={<Button variant="primary" icon="plus">Primary</Button>}
      />
      <div style={{ display: 'grid', gap: 20 }}>
        <Card title="Buttons" description="Variants, icons, busy and disabled." ticks>
          <div style={{ display: 'flex', flexWrap: 'wrap', gap: 8 }}>
            <Button variant="primary" icon="check">Primary</Button>
            <Button icon="copy">Secondary</Button>
            <Button variant="danger" icon="trash">Danger</Button>
            <Button variant="ghost" icon="refresh">Ghost</Button>
            <Button busy>Busy</Button>
            <Button disabled>Disabled</Button>
            <Button data-testid="slow" onClick={() => new Promise((done) => setTimeout(done, 1500))}>
              Slow action
            </Button>
          </div>
        </Card>

        <Card title="Badges and notices" className="card-lift">
          <div style={{ display: 'flex', flexWrap: 'wrap', gap: 6, marginBottom: 12 }}>
            {TONES.map((tone) => (
              <Badge key={tone} tone={tone} icon={tone === 'mint' ? 'sparkle' : undefined}>
                {tone}
              </Badge>
            ))}
          </div>
          <div style={{ display: 'grid', gap: 8 }}>
            {(['neutral', 'ok', 'warn', 'bad'] as Tone[]).map((tone) => (
              <Notice key={tone} tone={tone} title={`A ${tone} notice`} action={<Button>Act</Button>}>
                Body text of the notice.
              </Notice>
            ))}
          </div>
        </Card>

        <Card title="Form controls">
          <div style={{ display: 'grid', gap: 14, maxWidth: 520 }}>
            <Field label="Name" hint="Shown in the sidebar.">
              <input className="kit-input" defaultValue="Ada" />
            </Field>
            <Toggle checked={toggle} onChange={setToggle} label="Start at login" description="Opens hidden." />
            <Toggle checked={false} onChange={() => {}} label="Disabled switch" disabled />
            <Segmented
              value={mode}
              onChange={setMode}
              label="Mode"
              options={[
                { value: 'local', label: 'On this device', icon: 'device' },
                { value: 'cloud', label: 'Cloud', icon: 'cloud' },
                { value: 'off', label: 'Off', disabled: true },
              ]}
            />
            <Select
              value={lang}
              onChange={setLang}
              label="Language"
              options={[
                { value: 'en', label: 'English' },
                { value: 'de', label: 'Deutsch' },
              ]}
            />
            <TabBar
              value={tab}
              onChange={setTab}
              label="Parts"
              tabs={[
                { value: 'text', label: 'Transcript', icon: 'text' },
                { value: 'people', label: 'Speakers', icon: 'users', count: 3 },
                { value: 'summary', label: 'Summary', icon: 'summary' },
              ]}
            />
          </div>
        </Card>

        <Card title="Dialogs and toasts">
          <div style={{ display: 'flex', flexWrap: 'wrap', gap: 8 }}>
            <Button onClick={() => setModal(true)}>Modal</Button>
            <Button
              onClick={async () =>
                setAnswer(String(await confirmAction({ title: 'Discard?', body: 'It is gone then.', confirmLabel: 'Discard' })))
              }
            >
              Confirm
            </Button>
            <Button onClick={async () => setAnswer(String(await confirmDelete('Team meeting')))}>Delete</Button>
            <Button
              onClick={async () => {
                const result = await promptDialog({
                  title: 'Lock folder',
                  body: 'The password is never stored.',
                  fields: [
                    { key: 'password', label: 'Password', type: 'password' },
                    { key: 'repeat', label: 'Repeat password', type: 'password' },
                  ],
                  actions: [{ id: 'lock', label: 'Lock', variant: 'primary', needsInput: true }],
                  matching: ['password', 'repeat'],
                });
                setAnswer(JSON.stringify(result));
              }}
            >
              Password prompt
            </Button>
            <Button onClick={async () => setAnswer(String(await askName('New folder', 'Name', 'Create')))}>
              Ask name
            </Button>
            <Button onClick={() => showToast('ok', 'Saved')}>Toast ok</Button>
            <Button onClick={() => showToast('bad', 'Could not save (E-APP-02)')}>Toast bad</Button>
            <Button onClick={() => showToast('neutral', 'Saved in Downloads', { label: 'Show', run: () => {} })}>
              Toast action
            </Button>
          </div>
          <p className="selectable" data-testid="answer">{answer}</p>
        </Card>

        <Card title="Generated content and placeholders">
          <div style={{ display: 'grid', gap: 12 }}>
            <AiPlaceholder label="Writing the summary …" />
            <AiText working text="The meeting agreed on" placeholder="Waiting …" />
            <AiText working={false} text={'Two lines\nkept apart.'} />
            <AiText working={false} placeholder="Nothing yet." />
            <Skeleton />
          </div>
        </Card>

        <Card title="Meters">
          <div style={{ display: 'grid', gap: 12, maxWidth: 520 }}>
            <ProgressBar value={0.42} />
            <ProgressBar value={0.8} tone="mint" />
            <LevelMeter meter={level} zone="green" hint="Good level" />
            <LevelMeter meter={0.7} zone="orange" hint="A bit loud" />
            <LevelMeter meter={0.95} zone="red" />
            <input type="range" min={0} max={1} step={0.01} value={level} onChange={(e) => setLevel(Number(e.target.value))} />
            <div style={{ display: 'flex', gap: 16 }}>
              <TrafficLight light="green" label="Fits well" />
              <TrafficLight light="yellow" label="Slow" />
              <TrafficLight light="red" label="Too large" />
            </div>
            <p className="section-title">Count</p>
            <span style={{ fontSize: 28, fontWeight: 600 }}>
              <CountUp value={12480} format={(n) => Math.round(n).toLocaleString()} />
            </span>
          </div>
        </Card>

        <Card title="Keys">
          <div style={{ display: 'flex', flexWrap: 'wrap', gap: 14, alignItems: 'center' }}>
            <KeyCombo combo="Cmd+Shift+K" />
            <KeyCombo combo="Fn+Space" />
            <KeyCombo combo="CmdRight" />
            <KeyCombo combo="Fn" large />
          </div>
        </Card>

        <EmptyState icon="library" title="No recordings yet" action={<Button variant="primary" icon="mic">Record</Button>}>
          Hold the shortcut and speak; the text lands where the cursor is.
        </EmptyState>

        <Disclosure label="What happens to my audio?">It stays on this computer, encrypted.</Disclosure>

        <Card title="Icons">
          <div style={{ display: 'grid', gridTemplateColumns: 'repeat(auto-fill, minmax(92px, 1fr))', gap: 8 }}>
            {ICON_NAMES.map((name) => (
              <span key={name} style={{ display: 'grid', justifyItems: 'center', gap: 4, fontSize: 11, color: 'var(--muted)' }}>
                <Icon name={name} size={22} style={{ color: 'var(--ink)' }} />
                {name}
              </span>
            ))}
          </div>
        </Card>
      </div>

      <Modal
        open={modal}
        onClose={() => setModal(false)}
        title="A modal"
        footer={
          <>
            <Button onClick={() => setModal(false)}>Close</Button>
            <Button variant="primary">Go on</Button>
          </>
        }
      >
        <p style={{ margin: 0 }}>Body text of the modal dialog.</p>
      </Modal>
      <ConfirmHost />
      <PromptHost />
      <ToastHost />
    </main>
  );
}

export function mountGallery(element: HTMLElement): void {
  installTheme();
  createRoot(element).render(<Gallery />);
}
