// File names the program suggests or writes for recordings.

export const FILE_NAME_LIMIT = 120;
export const FALLBACK_NAME = 'Dovar Ziror';

// Path separators, characters no common file system accepts, control
// characters, and the invisible zero-width and direction marks.
const UNSAFE =
  /[/\\:*?"<>|\u0000-\u001f\u007f-\u009f\u200b-\u200f\u202a-\u202e\u2060-\u2064\u2066-\u2069\ufeff]/gu;

function trimDotsAndSpace(text: string): string {
  return text.replace(/^[\s.]+|[\s.]+$/gu, '');
}

export function safeFileName(text: string): string {
  let name = text.normalize('NFC').replace(UNSAFE, '').trim();
  name = trimDotsAndSpace(name);
  const points = Array.from(name);
  if (points.length > FILE_NAME_LIMIT) name = points.slice(0, FILE_NAME_LIMIT).join('').trim();
  return name === '' ? FALLBACK_NAME : name;
}

const pad = (n: number) => String(n).padStart(2, '0');

// "YYYY-MM-DD" of the UTC calendar day.
export function utcDateText(ms: number): string {
  const d = new Date(ms);
  return `${d.getUTCFullYear()}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())}`;
}

// "YYYY-MM-DD" of the local calendar day.
export function localDateText(ms: number): string {
  const d = new Date(ms);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

export function titleOrFallback(title: string | null | undefined): string {
  return title && title.trim() !== '' ? title : FALLBACK_NAME;
}

export const EXPORT_TITLE_LIMIT = 80;
// Each run becomes one blank: path separators, characters common file systems
// refuse, and the line breaks and tabs a title may hold.
const EXPORT_UNSAFE = /[\\/:*?"<>|\n\r\t]+/gu;

/** "YYYY-MM-DD <title>.<extension>", the title cleaned and cut to 80 code points. */
export function exportFileName(recordedMs: number, title: string | null | undefined, extension: string): string {
  let name = (title ?? '').trim() === '' ? FALLBACK_NAME : (title as string);
  // Dots at the ends would hide the file or run into the extension.
  name = trimDotsAndSpace(name.replace(EXPORT_UNSAFE, ' '));
  name = Array.from(name).slice(0, EXPORT_TITLE_LIMIT).join('').trim();
  if (name === '') name = FALLBACK_NAME;
  return `${localDateText(recordedMs)} ${name}.${extension}`;
}
