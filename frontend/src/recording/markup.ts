// The small markup of model texts and user templates: paragraphs, bullet and
// numbered lists, **bold**, <u>underline</u> and *italic*. Read into plain
// data only; the drawing builds text nodes from it, never HTML.

export type Block =
  | { kind: 'paragraph'; lines: string[] }
  | { kind: 'bullets'; items: string[] }
  | { kind: 'numbered'; start: number; items: string[] };

export type Inline =
  | { kind: 'text'; text: string }
  | { kind: 'bold'; children: Inline[] }
  | { kind: 'underline'; children: Inline[] }
  | { kind: 'italic'; text: string };

const BULLET = /^\s*[-•*]\s+(.*)$/u;
const NUMBERED = /^\s*(\d{1,3})[.)]\s+(.*)$/u;

export function markupBlocks(text: string): Block[] {
  const blocks: Block[] = [];
  const last = () => blocks[blocks.length - 1];
  for (const raw of text.split('\n')) {
    const line = raw.replace(/\s+$/u, '');
    if (line.trim() === '') {
      blocks.push({ kind: 'paragraph', lines: [] });
      continue;
    }
    const bullet = BULLET.exec(line);
    if (bullet) {
      const prev = last();
      if (prev?.kind === 'bullets') prev.items.push(bullet[1]);
      else blocks.push({ kind: 'bullets', items: [bullet[1]] });
      continue;
    }
    const numbered = NUMBERED.exec(line);
    if (numbered) {
      const prev = last();
      if (prev?.kind === 'numbered') prev.items.push(numbered[2]);
      else blocks.push({ kind: 'numbered', start: Number(numbered[1]), items: [numbered[2]] });
      continue;
    }
    const prev = last();
    if (prev?.kind === 'paragraph') prev.lines.push(line);
    else blocks.push({ kind: 'paragraph', lines: [line] });
  }
  return blocks.filter((b) => b.kind !== 'paragraph' || b.lines.length > 0);
}

const MARKERS = /(\*\*[^*]+?\*\*|<u>[\s\S]+?<\/u>|\*[^*\s][^*]*?\*)/u;

export function markupInline(text: string): Inline[] {
  const out: Inline[] = [];
  // With the capturing split, the odd pieces are the markers' matches.
  text.split(MARKERS).forEach((piece, index) => {
    if (piece === '') return;
    const marked = index % 2 === 1;
    if (marked && piece.length > 4 && piece.startsWith('**') && piece.endsWith('**')) {
      out.push({ kind: 'bold', children: markupInline(piece.slice(2, -2)) });
    } else if (marked && piece.startsWith('<u>') && piece.endsWith('</u>')) {
      out.push({ kind: 'underline', children: markupInline(piece.slice(3, -4)) });
    } else if (marked && piece.length > 2 && piece.startsWith('*') && piece.endsWith('*')) {
      out.push({ kind: 'italic', text: piece.slice(1, -1) });
    } else {
      const plain = piece.replace(/<\/?u>/gu, '');
      if (plain !== '') out.push({ kind: 'text', text: plain });
    }
  });
  return out;
}
