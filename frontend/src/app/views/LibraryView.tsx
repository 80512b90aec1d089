import { ViewPlaceholder } from './placeholder';

export interface LibraryViewProps {
  revision: number;
  onOpen: (id: string, seek?: number | null) => void;
  onLoadModels: () => void;
  /** Each increase asks for the search field's focus. */
  searchFocus: number;
}

export function LibraryView(_: LibraryViewProps) {
  return <ViewPlaceholder name="library" />;
}
