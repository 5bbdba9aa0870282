import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { set_webview_zoom, window_label } from './bridge/native';
import { ZoomIndicator } from './components/ZoomIndicator';
import { install_color_scheme } from './stores/colorScheme';
import { install_zoom } from './stores/zoom';
import { MainWindow } from './views/MainWindow';
import { Popover } from './views/Popover';
import './styles.css';

function local_storage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

const label = window_label();
install_color_scheme((window as { __KELTO_SCHEME__?: unknown }).__KELTO_SCHEME__);
if (label === 'popover') document.documentElement.classList.add('popover');

install_zoom({
  label,
  storage: local_storage(),
  set_webview_zoom,
  log_error: (message, error) => console.error(message, error),
  key_target: window,
});

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    {label === 'popover' ? <Popover /> : <MainWindow />}
    <ZoomIndicator />
  </StrictMode>,
);
