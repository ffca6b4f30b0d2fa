// The crosshair overlay page: nothing but the crosshair of the configuration the program last sent,
// centred on the screen. It redraws only when "crosshair-config" arrives and never animates, so the
// window above the game stays idle between changes.
import { createApp } from 'vue';
import CrosshairOverlay from './CrosshairOverlay.vue';
import './overlay.css';

createApp(CrosshairOverlay).mount('#overlay');
