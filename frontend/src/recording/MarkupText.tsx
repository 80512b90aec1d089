import { Fragment, type ReactNode } from 'react';
import { markupBlocks, markupInline, type Inline } from './markup';

function lines(text: string, key: string): ReactNode[] {
  return text.split('\n').flatMap((part, i) => (i === 0 ? [part] : [<br key={`${key}-${i}`} />, part]));
}

function drawInline(pieces: Inline[], key = 'i'): ReactNode[] {
  return pieces.map((piece, i) => {
    const k = `${key}-${i}`;
    switch (piece.kind) {
      case 'bold':
        return <strong key={k}>{drawInline(piece.children, k)}</strong>;
      case 'underline':
        return <u key={k}>{drawInline(piece.children, k)}</u>;
      case 'italic':
        return <em key={k}>{lines(piece.text, k)}</em>;
      default:
        return <Fragment key={k}>{lines(piece.text, k)}</Fragment>;
    }
  });
}

export interface MarkupTextProps {
  text: string;
  /** A text size such as "13px"; the surrounding size otherwise. */
  size?: string;
}

/** A model's or the user's text in its small markup, drawn as text nodes only. */
export function MarkupText({ text, size }: MarkupTextProps) {
  const blocks = markupBlocks(text);
  return (
    <div className="markup-text selectable" style={size ? { fontSize: size } : undefined}>
      {blocks.map((block, i) => {
        if (block.kind === 'bullets') {
          return (
            <ul key={i}>
              {block.items.map((item, j) => (
                <li key={j}>{drawInline(markupInline(item))}</li>
              ))}
            </ul>
          );
        }
        if (block.kind === 'numbered') {
          return (
            <ol key={i} start={block.start}>
              {block.items.map((item, j) => (
                <li key={j}>{drawInline(markupInline(item))}</li>
              ))}
            </ol>
          );
        }
        return <p key={i}>{drawInline(markupInline(block.lines.join('\n')))}</p>;
      })}
    </div>
  );
}
