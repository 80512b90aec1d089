// Reads the summary a model is still writing as JSON: the text so far may end anywhere.

export interface StreamedSummary {
  summary: string;
  tasks: string[];
  deadlines: string[];
  openPoints: string[];
}

const escapeKey = (key: string) => key.replace(/[.*+?^${}()|[\]\\]/gu, '\\$&');

export function streamedTextField(text: string, key: string): string {
  const found = new RegExp(`"${escapeKey(key)}"\\s*:\\s*"`, 'u').exec(text);
  if (!found) return '';
  let out = '';
  for (let i = found.index + found[0].length; i < text.length; i++) {
    const c = text[i];
    if (c === '"') break;
    if (c !== '\\') {
      out += c;
      continue;
    }
    if (i + 1 >= text.length) break;
    const next = text[++i];
    if (next === 'n') out += '\n';
    else if (next === 't') out += ' ';
    else if (next === 'u') {
      const digits = text.slice(i + 1, i + 5);
      i += digits.length;
      const code = /^[0-9a-fA-F]{4}$/u.test(digits) ? parseInt(digits, 16) : 0;
      out += code > 0 ? String.fromCharCode(code) : ' ';
    } else out += next;
  }
  return out;
}

export function streamedListField(text: string, key: string): string[] {
  const found = new RegExp(`"${escapeKey(key)}"\\s*:\\s*\\[`, 'u').exec(text);
  if (!found) return [];
  const from = found.index + found[0].length;
  const close = text.indexOf(']', from);
  const body = text.slice(from, close < 0 ? text.length : close);
  const items: string[] = [];
  for (let i = 0; i < body.length; i++) {
    if (body[i] !== '"') continue;
    let raw = '';
    let j = i + 1;
    for (; j < body.length && body[j] !== '"'; j++) {
      if (body[j] === '\\' && j + 1 < body.length) raw += body[j++];
      raw += body[j];
    }
    i = j;
    const item = raw.replace(/\\n/gu, ' ').replace(/\\([\s\S])/gu, '$1').trim();
    if (item !== '') items.push(item);
  }
  return items;
}

export function readStreamedSummary(text: string): StreamedSummary {
  return {
    summary: streamedTextField(text, 'summary'),
    tasks: streamedListField(text, 'tasks'),
    deadlines: streamedListField(text, 'deadlines'),
    openPoints: streamedListField(text, 'openPoints'),
  };
}
