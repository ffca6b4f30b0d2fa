// View components by name: the main script carries the first group; the second group is loaded on
// first display, and a failed load shows ViewLoadError in the view's place.
import { defineAsyncComponent, markRaw } from 'vue';
import ViewLoadError from '../components/ViewLoadError.vue';
import DataPanel from './DataPanel.vue';
import StatsView from './StatsView.vue';
import MatchesView from './MatchesView.vue';
import PredatorView from './PredatorView.vue';
import AlgsView from './AlgsView.vue';
import VideoConfigView from './VideoConfigView.vue';
import ProfilesView from './ProfilesView.vue';
import ColorFilterView from './ColorFilterView.vue';
import SettingsView from './SettingsView.vue';
import AboutView from './AboutView.vue';

function lazy(load) {
  return defineAsyncComponent({
    loader: () =>
      load().catch((err) => {
        console.error('[varo-ui] 视图 chunk 加载失败：', err);
        return ViewLoadError;
      }),
    delay: 0,
  });
}

export const VIEW_COMPONENTS = {
  DataPanel,
  StatsView,
  MatchesView,
  PredatorView,
  AlgsView,
  VideoConfigView,
  ProfilesView,
  ColorFilterView,
  SettingsView,
  AboutView,
  DataLibraryView: lazy(() => import('./DataLibraryView.vue')),
  PacksView: lazy(() => import('./PacksView.vue')),
  StreamView: lazy(() => import('./StreamView.vue')),
  ShareView: lazy(() => import('./ShareView.vue')),
  RecorderView: lazy(() => import('./RecorderView.vue')),
  ProfileCfgView: lazy(() => import('./ProfileCfgView.vue')),
  CrosshairView: lazy(() => import('./CrosshairView.vue')),
  PerformanceView: lazy(() => import('./PerformanceView.vue')),
  FixView: lazy(() => import('./FixView.vue')),
};
for (const k of Object.keys(VIEW_COMPONENTS)) markRaw(VIEW_COMPONENTS[k]);
