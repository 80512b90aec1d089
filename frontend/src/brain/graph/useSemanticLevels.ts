// The graph module as the knowledge view and the connections tab load it: the
// model and both renderers, so that the libraries under them travel together.
export * from './model';
export { GraphMap2D } from './GraphMap2D';
export { GalaxyRenderer3D } from './GalaxyRenderer3D';
