// Answers of repeated calls (polls) in the order the calls went out: an
// answer older than one already applied is dropped, so that a late reply
// cannot undo a newer one, and after `stop` nothing is applied any more.

export interface Sequencer {
  run<T>(call: () => Promise<T>, onAnswer: (value: T) => void, onError?: (error: unknown) => void): void;
  /** No answer is applied from now on. */
  stop(): void;
}

export function createSequencer(): Sequencer {
  let issued = 0;
  let applied = 0;
  let stopped = false;
  return {
    run(call, onAnswer, onError) {
      const seq = ++issued;
      const current = () => !stopped && seq > applied;
      let promise;
      try {
        promise = call();
      } catch (error) {
        promise = Promise.reject(error);
      }
      promise.then(
        (value) => {
          if (!current()) return;
          applied = seq;
          onAnswer(value);
        },
        (error) => {
          if (!current()) return;
          applied = seq;
          onError?.(error);
        },
      );
    },
    stop() {
      stopped = true;
    },
  };
}
