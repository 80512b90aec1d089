import { useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { appCommands, errorText } from '../bridge';
import { formatNumber } from '../i18n';
import { Button, Icon } from '../kit';
import { showToast } from '../toast';
import { t } from '../texts';
import { speakerColor } from './speakerColors';
import { displayName, splitName, type Paragraph, type Person, type SpeakerInfo } from './transcript';
import type { Vorgang } from './vorgang';

export const MAX_CANDIDATES = 8;
export const UNSURE_BELOW = 0.5;

export type Candidate = { kind: 'person'; person: Person; label: string } | { kind: 'name'; name: string; label: string };

/** The editor's candidates: the user first, then the others not declined, then names from the text. */
export function speakerCandidates(
  typed: string,
  people: readonly Person[],
  rejected: readonly string[],
  found: readonly string[],
): Candidate[] {
  const needle = typed.trim().toLowerCase();
  const matches = (text: string) => needle === '' || text.toLowerCase().includes(needle);
  const full = (p: Person) => `${p.firstName ?? ''} ${p.lastName ?? ''}`;
  const me = people.filter((p) => p.isMe && matches(full(p)));
  const others = people.filter((p) => !p.isMe && !rejected.includes(p.id) && matches(full(p)));
  return [
    ...me.map((person) => ({ kind: 'person' as const, person, label: displayName(person, people) })),
    ...others.map((person) => ({ kind: 'person' as const, person, label: displayName(person, people) })),
    ...found.filter(matches).map((name) => ({ kind: 'name' as const, name, label: name })),
  ].slice(0, MAX_CANDIDATES);
}

export function suggestedPerson(paragraph: Paragraph, info: SpeakerInfo | undefined, people: readonly Person[]): Person | undefined {
  if (paragraph.personId || info?.level !== 'likely' || !info.suggestion) return undefined;
  return people.find((p) => p.id === info.suggestion);
}

export function paragraphColor(paragraph: Paragraph, info: SpeakerInfo | undefined, people: readonly Person[]): string {
  const person = people.find((p) => p.id === paragraph.personId) ?? suggestedPerson(paragraph, info, people);
  if (person) return speakerColor(person.color ?? 0);
  return speakerColor(paragraph.speaker ?? 0);
}

const percentOf = (p: number | null | undefined) => formatNumber(Math.round((Number(p) || 0) * 100));

export interface SpeakerChipProps {
  vorgang: Vorgang;
  paragraph: Paragraph;
  people: readonly Person[];
  onOpen: () => void;
  onChanged: (next: Vorgang) => void;
  onPeople: () => void;
}

export function SpeakerChip({ vorgang, paragraph, people, onOpen, onChanged, onPeople }: SpeakerChipProps) {
  const index = paragraph.speaker ?? 0;
  const info = (vorgang.speakers ?? []).find((s) => s.index === index);
  const person = people.find((p) => p.id === paragraph.personId);
  const suggestion = suggestedPerson(paragraph, info, people);
  const unsure = paragraph.confidence !== null && paragraph.confidence < UNSURE_BELOW;
  let label: string;
  if (person) label = displayName(person, people);
  else if (suggestion) label = t('speakers.likely', { name: displayName(suggestion, people), percent: percentOf(info?.probability) });
  else label = t('speakers.speaker', { n: index + 1 });
  let tip = t('speakers.edit_tip');
  if (unsure) tip = t('speakers.unsure');
  else if (person && info?.level === 'recognized' && info.suggestion === person.id) tip = t('speakers.recognized_tip', { percent: percentOf(info.probability) });

  const answer = async (call: Promise<unknown>) => {
    try {
      const next = await call;
      if (next && typeof next === 'object') onChanged(next as Vorgang);
      onPeople();
    } catch (error) {
      showToast('bad', errorText(error));
    }
  };
  const color = paragraphColor(paragraph, info, people);
  return (
    <span className="speaker-chip-line">
      <button
        type="button"
        className={['speaker-chip', suggestion ? 'speaker-chip-likely' : '', unsure ? 'speaker-chip-unsure' : ''].join(' ').trim()}
        style={{ color, borderColor: color }}
        title={tip}
        onClick={onOpen}
      >
        {label}
      </button>
      {suggestion && (
        <>
          <button
            type="button"
            className="speaker-chip-action"
            aria-label={t('speakers.confirm')}
            title={t('speakers.confirm')}
            onClick={() => void answer(appCommands.entry_speaker_confirm(vorgang.id, index))}
          >
            <Icon name="check" size={12} />
          </button>
          <button
            type="button"
            className="speaker-chip-action"
            aria-label={t('speakers.reject')}
            title={t('speakers.reject')}
            onClick={() => void answer(appCommands.entry_speaker_reject(vorgang.id, index))}
          >
            <Icon name="x" size={12} />
          </button>
        </>
      )}
    </span>
  );
}

export interface SpeakerEditorProps {
  vorgang: Vorgang;
  paragraph: Paragraph;
  people: readonly Person[];
  found: readonly string[];
  voiceRecognition: boolean;
  onClose: () => void;
  onChanged: (next: Vorgang) => void;
  onPeople: () => void;
}

export function SpeakerEditor({ vorgang, paragraph, people, found, voiceRecognition, onClose, onChanged, onPeople }: SpeakerEditorProps) {
  const index = paragraph.speaker ?? 0;
  const info = (vorgang.speakers ?? []).find((s) => s.index === index);
  const [typed, setTyped] = useState('');
  const initial = people.find((p) => p.id === paragraph.personId);
  const [chosen, setChosen] = useState<Candidate | null>(initial ? { kind: 'person', person: initial, label: displayName(initial, people) } : null);
  const [remember, setRemember] = useState(true);
  const box = useRef<HTMLDivElement>(null);
  const input = useRef<HTMLInputElement>(null);
  const candidates = speakerCandidates(typed, people, info?.rejected ?? [], found);
  const trimmed = typed.trim();
  const offerNew = trimmed !== '' && !candidates.some((c) => c.label.toLowerCase() === trimmed.toLowerCase());

  useEffect(() => {
    input.current?.focus();
    const onDown = (e: PointerEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) onClose();
    };
    document.addEventListener('pointerdown', onDown, true);
    return () => document.removeEventListener('pointerdown', onDown, true);
  }, [onClose]);

  const assign = async (target: Candidate | string | null, all: boolean) => {
    try {
      let personId: string | null = null;
      if (target !== null) {
        if (typeof target === 'string' || target.kind === 'name') {
          const { firstName, lastName } = splitName(typeof target === 'string' ? target : target.name);
          const created = (await appCommands.person_create(firstName, lastName)) as { id?: string } | null;
          personId = created?.id ?? null;
        } else {
          personId = target.person.id;
        }
      }
      const next = await appCommands.entry_speaker_assign(
        vorgang.id,
        index,
        all && target !== null ? null : paragraph.segments,
        personId,
        target !== null && all && voiceRecognition && remember,
      );
      if (next && typeof next === 'object') onChanged(next as Vorgang);
      onPeople();
      onClose();
    } catch (error) {
      showToast('bad', errorText(error));
    }
  };
  const target = (): Candidate | string | null => chosen ?? (trimmed !== '' ? trimmed : null);
  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      const first = candidates[0];
      if (first) void assign(first, true);
      else if (trimmed !== '') void assign(trimmed, true);
    } else if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      e.nativeEvent.stopImmediatePropagation();
      onClose();
    }
  };
  const none = chosen === null && trimmed === '';
  return (
    <div className="speaker-editor" role="dialog" aria-label={t('speakers.editor_title')} ref={box}>
      <input
        ref={input}
        className="kit-input speaker-editor-input"
        placeholder={t('speakers.name_placeholder')}
        value={typed}
        onChange={(e) => {
          setTyped(e.target.value);
          setChosen(null);
        }}
        onKeyDown={onKey}
      />
      <ul className="speaker-candidates">
        {candidates.map((c) => {
          const selected =
            chosen !== null && (c.kind === 'person' ? chosen.kind === 'person' && chosen.person.id === c.person.id : chosen.kind === 'name' && chosen.name === c.name);
          return (
            <li key={c.kind === 'person' ? `p-${c.person.id}` : `n-${c.name}`}>
              <button type="button" className={selected ? 'speaker-candidate speaker-candidate-chosen' : 'speaker-candidate'} onClick={() => setChosen(c)}>
                <span className="speaker-dot" style={{ background: c.kind === 'person' ? speakerColor(c.person.color ?? 0) : 'var(--muted)' }} />
                <span>{c.kind === 'person' && c.person.isMe ? t('speakers.me', { name: c.label }) : c.label}</span>
                {c.kind === 'name' && <span className="kit-muted speaker-from-text">{t('speakers.from_transcript')}</span>}
              </button>
            </li>
          );
        })}
        {offerNew && (
          <li>
            <button type="button" className="speaker-candidate speaker-candidate-new" onClick={() => setChosen({ kind: 'name', name: trimmed, label: trimmed })}>
              <Icon name="plus" size={13} />
              <span>{t('speakers.new_person', { name: trimmed })}</span>
            </button>
          </li>
        )}
      </ul>
      {voiceRecognition && (
        <label className="speaker-remember">
          <input type="checkbox" checked={remember} onChange={(e) => setRemember(e.target.checked)} />
          <span>{t('speakers.remember_dediv')}</span>
        </label>
      )}
      <div className="speaker-editor-buttons">
        <Button variant="primary" disabled={none} onClick={() => assign(target(), true)}>
          {t('speakers.apply_all')}
        </Button>
        <Button disabled={none} onClick={() => assign(target(), false)}>
          {t('speakers.apply_one')}
        </Button>
        {paragraph.personId && (
          <Button variant="ghost" onClick={() => assign(null, false)}>
            {t('speakers.unname')}
          </Button>
        )}
      </div>
    </div>
  );
}
