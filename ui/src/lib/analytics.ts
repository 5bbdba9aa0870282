// Product analytics, sent only while the user allows it and only when the
// build carries a project key. Without a key nothing is ever loaded or sent.
import { CommandApi } from '../bridge/commands';

export interface AnalyticsClient {
  capture(event: string, properties: Record<string, unknown>): void;
  opt_in_capturing(options: { captureEventName: null }): void;
  opt_out_capturing(): void;
}

export interface AnalyticsDeps {
  key: string;
  /** Starts the client; only ever called with a key and with sending allowed. */
  start(key: string): Promise<AnalyticsClient>;
  read_allowed(): Promise<boolean>;
}

/** Properties the client would add on its own that must never leave. */
export const DENIED_PROPERTIES = [
  '$current_url',
  '$pathname',
  '$host',
  '$referrer',
  '$referring_domain',
  '$initial_current_url',
  '$initial_pathname',
  '$initial_referrer',
  '$initial_referring_domain',
];

export function create_analytics(deps: AnalyticsDeps) {
  let allowed = false;
  let client: Promise<AnalyticsClient | null> | null = null;
  let settings_read: Promise<void> | null = null;

  function set_analytics(on: boolean): void {
    allowed = on;
    if (on) {
      if (!deps.key) return;
      if (!client) {
        client = deps.start(deps.key).catch((e: unknown) => {
          console.error('Analytics could not start', e);
          return null;
        });
      }
      void client.then((c) => {
        // Only when still wanted: a quick off-on-off ends off.
        if (allowed) c?.opt_in_capturing({ captureEventName: null });
      });
    } else if (client) {
      void client.then((c) => {
        if (!allowed) c?.opt_out_capturing();
      });
    }
  }

  function ensure_settings(): Promise<void> {
    if (!settings_read) {
      settings_read = deps.read_allowed().then(
        (on) => set_analytics(on),
        () => set_analytics(false),
      );
    }
    return settings_read;
  }

  async function track(event: string, properties: Record<string, unknown> = {}): Promise<void> {
    await ensure_settings();
    if (!allowed || !client) return;
    const c = await client;
    if (!allowed || !c) return;
    try {
      c.capture(event, properties);
    } catch (e) {
      console.error('Analytics could not send', e);
    }
  }

  return { set_analytics, track, is_allowed: () => allowed, started: () => client !== null };
}

async function start_posthog(key: string): Promise<AnalyticsClient> {
  const { default: posthog } = await import('posthog-js');
  posthog.init(key, {
    api_host: __KELTO_ANALYTICS_HOST__,
    persistence: 'localStorage',
    person_profiles: 'identified_only',
    autocapture: false,
    rageclick: false,
    capture_pageview: false,
    capture_pageleave: false,
    capture_performance: false,
    capture_exceptions: false,
    capture_heatmaps: false,
    capture_dead_clicks: false,
    disable_session_recording: true,
    disable_surveys: true,
    disable_product_tours: true,
    disable_conversations: true,
    disable_web_experiments: true,
    advanced_disable_flags: true,
    advanced_disable_feature_flags: true,
    advanced_disable_feature_flags_on_first_load: true,
    disable_external_dependency_loading: true,
    save_referrer: false,
    save_campaign_params: false,
    property_denylist: DENIED_PROPERTIES,
    opt_out_capturing_by_default: true,
  });
  return {
    capture: (event, properties) => {
      posthog.capture(event, properties);
    },
    opt_in_capturing: (options) => posthog.opt_in_capturing(options),
    opt_out_capturing: () => posthog.opt_out_capturing(),
  };
}

const page = create_analytics({
  key: __KELTO_ANALYTICS_KEY__,
  start: start_posthog,
  read_allowed: () => CommandApi.settings().then((v) => Boolean(v.settings.analytics)),
});

/** Whether this build can send anything at all: only with a project key. */
export const ANALYTICS_IN_BUILD = __KELTO_ANALYTICS_KEY__ !== '';

export const set_analytics = page.set_analytics;
export const track = (event: string, properties: Record<string, unknown> = {}): void => {
  void page.track(event, properties);
};
