// The kit's one door to the interface texts: components take `useTranslation`,
// plain helpers and services the global `t`.
export { t, useTranslation } from '../i18n';
