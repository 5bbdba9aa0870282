// The page-wide update flow and its hook.
import { use_store } from '../lib/store';
import { native_update_plugin } from './native_updater';
import { create_update_flow } from './update';
import type { UpdateState } from './update';

const flow = create_update_flow(() => native_update_plugin);

export const update_state = flow.store;
export const check_for_update = flow.check_for_update;
export const start_update_checks = flow.start_update_checks;
export const install_update = flow.install_update;
export const open_update_dialog = flow.open_update_dialog;
export const close_update_dialog = flow.close_update_dialog;
export const use_update_state = (): UpdateState => use_store(flow.store);
