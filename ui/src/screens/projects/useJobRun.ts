// A button's view of one background job: it shows the job while it runs
// (whoever started it), adopts its end while mounted, and keeps the message
// of the last finished run. The job itself outlives the button.
import { useEffect, useRef, useState } from 'react';
import { error_text } from '../../bridge/transport';
import { use_elapsed_seconds } from '../../lib/hooks';
import { start_job, use_job } from '../../stores/jobs';

export function use_job_run<T, M = string>(
  job_id: { key: string; label: string },
  work: () => Promise<T>,
  message_of: (answer: T) => M,
  on_done: () => void,
) {
  const job = use_job(job_id.key);
  const seconds = use_elapsed_seconds(job ? job.startedAt : null);
  // What `message_of` made of the answer, or the error text of a failure.
  const [message, set_message] = useState<M | string | null>(null);
  const mounted = useRef(true);
  const adopted = useRef<Promise<unknown> | null>(null);
  const latest = useRef({ message_of, on_done });
  latest.current = { message_of, on_done };

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  useEffect(() => {
    if (!job || adopted.current === job.promise) return;
    adopted.current = job.promise;
    job.promise.then(
      (answer) => {
        if (!mounted.current) return;
        set_message(latest.current.message_of(answer as T));
        latest.current.on_done();
      },
      (e: unknown) => {
        if (!mounted.current) return;
        set_message(error_text(e));
        latest.current.on_done();
      },
    );
  }, [job]);

  const start = () => {
    start_job(job_id.key, job_id.label, work);
  };

  return { running: job !== undefined, seconds, message, start };
}
