// The timed transcript: sentences and their times, paragraphs per speaker,
// people's display names and the names the text itself mentions.

export interface Segment {
  start: number;
  end: number;
  text: string;
  display?: string | null;
  edited?: string | null;
  words?: number[] | null;
  speaker?: number | null;
  speakerConfidence?: number | null;
  personId?: string | null;
}

export interface SpeakerInfo {
  index: number;
  level: 'recognized' | 'likely' | string;
  suggestion?: string | null;
  probability?: number | null;
  rejected?: string[] | null;
}

export interface Person {
  id: string;
  firstName: string;
  lastName: string;
  isMe?: boolean;
  color?: number | null;
}

export interface Sentence {
  text: string;
  start: number;
  end: number;
}

export function displayedText(segment: Segment): string {
  return segment.edited ?? segment.display ?? segment.text ?? '';
}

const SENTENCE = /[^.!?…]*(?:[.!?…]+["»«”]?|$)\s*/gu;

export function splitSentences(text: string): string[] {
  const out: string[] = [];
  for (const match of text.matchAll(SENTENCE)) {
    const s = match[0].trim();
    if (s !== '') out.push(s);
  }
  return out;
}

const wordsOf = (text: string) => text.split(/\s+/u).filter((w) => w !== '');

/** The sentences of a segment with their start and end in seconds. */
export function segmentSentences(segment: Segment): Sentence[] {
  const text = displayedText(segment).trim();
  const parts = splitSentences(text);
  if (parts.length === 0) return [];
  const duration = segment.end - segment.start;
  const words = segment.words;
  const byWords = Array.isArray(words) && !segment.edited && wordsOf(text).length === words.length;
  const starts: number[] = [];
  let wordsBefore = 0;
  let charsBefore = 0;
  for (const part of parts) {
    if (starts.length === 0) starts.push(segment.start);
    else if (byWords) starts.push(words![wordsBefore]);
    else starts.push(segment.start + (duration * charsBefore) / Math.max(1, text.length));
    wordsBefore += wordsOf(part).length;
    charsBefore += part.length + 1;
  }
  return parts.map((part, i) => ({ text: part, start: starts[i], end: i + 1 < starts.length ? starts[i + 1] : segment.end }));
}

/** The active sentence as segment and sentence number; none at playhead 0. */
export function activeSentence(segments: readonly Segment[], playhead: number): { segment: number; sentence: number } | null {
  if (!(playhead > 0)) return null;
  const index = segments.findIndex((s) => s.start <= playhead && s.end > playhead);
  if (index < 0) return null;
  const sentences = segmentSentences(segments[index]);
  if (sentences.length === 0) return null;
  const found = sentences.findIndex((s) => s.start <= playhead && s.end > playhead);
  return { segment: index, sentence: found < 0 ? 0 : found };
}

export interface Paragraph {
  segments: number[];
  start: number;
  speaker: number | null;
  personId: string | null;
  confidence: number | null;
}

export function speakersShown(segments: readonly Segment[]): boolean {
  const indices = new Set(segments.map((s) => s.speaker).filter((s) => s !== undefined && s !== null));
  return indices.size >= 2 || segments.some((s) => !!s.personId);
}

export function paragraphsOf(segments: readonly Segment[]): Paragraph[] {
  const out: Paragraph[] = [];
  segments.forEach((segment, i) => {
    const speaker = segment.speaker ?? null;
    const person = segment.personId || null;
    const open = out[out.length - 1];
    const together =
      open !== undefined && (person !== null || open.personId !== null ? person === open.personId : speaker === open.speaker);
    const confidence = typeof segment.speakerConfidence === 'number' ? segment.speakerConfidence : null;
    if (together) {
      open.segments.push(i);
      if (confidence !== null) open.confidence = open.confidence === null ? confidence : Math.min(open.confidence, confidence);
    } else {
      out.push({ segments: [i], start: segment.start, speaker, personId: person, confidence });
    }
  });
  return out;
}

export function displayName(person: Person, people: readonly Person[]): string {
  const first = (person.firstName ?? '').trim();
  const shared = people.some((p) => p.id !== person.id && (p.firstName ?? '').trim().toLowerCase() === first.toLowerCase());
  return shared ? `${first} ${person.lastName ?? ''}`.trim() : first;
}

/** The paragraph a time belongs to: the last starting at most 0.25 s after it, else the first. */
export function paragraphAt(paragraphs: readonly Paragraph[], time: number): number {
  let found = 0;
  paragraphs.forEach((p, i) => {
    if (p.start <= time + 0.25) found = i;
  });
  return found;
}

const NAME_LEAD =
  /(?<![A-Za-zÄÖÜäöüß])(?:(?:Frau|Herr|Hallo|hallo|Hi|hi|Hey|hey|Danke|danke|Lieber|Liebes|Liebe|Morgen|Tag|Abend|Dear|Hello|Thanks|Mrs\.?|Mr\.?|Ms\.?),?\s+)+([A-ZÄÖÜ][a-zäöüß]{2,}(?:\s[A-ZÄÖÜ][a-zäöüß]{2,})?)/gu;

/** Names that follow a greeting or a form of address, each once; known first names left out. */
export function namesInText(texts: readonly string[], people: readonly Person[]): string[] {
  const known = new Set(people.map((p) => (p.firstName ?? '').trim().toLowerCase()).filter((n) => n !== ''));
  const out: string[] = [];
  for (const text of texts) {
    for (const match of text.matchAll(NAME_LEAD)) {
      const name = match[1];
      const first = name.split(/\s/u)[0].toLowerCase();
      if (known.has(first) || out.includes(name)) continue;
      out.push(name);
    }
  }
  return out;
}

/** A typed name as a person: the last word is the last name, one word is a first name alone. */
export function splitName(name: string): { firstName: string; lastName: string } {
  const trimmed = name.trim();
  const at = trimmed.lastIndexOf(' ');
  if (at < 0) return { firstName: trimmed, lastName: '' };
  return { firstName: trimmed.slice(0, at).trim(), lastName: trimmed.slice(at + 1) };
}
