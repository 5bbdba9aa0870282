/// <reference types="vite/client" />

/** Analytics project key of this build; empty means no analytics at all. */
declare const __KELTO_ANALYTICS_KEY__: string;
declare const __KELTO_ANALYTICS_HOST__: string;
