// The crosshair overlay page. Its glyph and behaviour come with the crosshair overlay views; until
// then the page stays fully transparent.
import './overlay.css';

const root = document.getElementById('overlay');
if (root) root.setAttribute('data-ready', '1');
