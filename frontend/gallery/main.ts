// The kit gallery page for the browser tests; built only by vite.gallery.config.ts.
import { initTexts } from '../src/i18n';
import { mountGallery } from '../src/kit/Gallery';

const language = new URLSearchParams(location.search).get('lang') === 'de' ? 'de' : 'en';
initTexts(language);
const root = document.getElementById('root');
if (root) mountGallery(root);
