import { searchStems, snippetPieces } from './stems';

// Pieces go in as text nodes: a snippet is never read as markup.
export function HighlightedSnippet({ snippet, query }: { snippet: string; query: string }) {
  const pieces = snippetPieces(snippet, searchStems(query));
  return (
    <span className="search-snippet">
      {pieces.map((piece, i) => (piece.marked ? <mark key={i}>{piece.text}</mark> : piece.text))}
    </span>
  );
}
