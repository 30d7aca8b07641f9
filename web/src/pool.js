// SPDX-License-Identifier: MIT
// A few workers (worker.js), each given one job at a time; jobs wait in a
// queue, the ones the user waits for (the image on screen, a download) at its
// front. close() ends the workers, and with them every byte they held.
import workerSource from 'worker-source';

export class Cancelled extends Error {
  constructor() {
    super('cancelled');
  }
}

export class WorkerPool {
  // module: the compiled WebAssembly module, sent to each worker.
  constructor(size, module) {
    // The worker's code travels inside the page's own script, so that the
    // page needs no second file and runs from any folder.
    const url = URL.createObjectURL(new Blob([workerSource], { type: 'text/javascript' }));
    this.workers = [];
    this.idle = [];
    this.queue = [];
    this.pending = new Map();
    this.seq = 0;
    for (let i = 0; i < size; i += 1) {
      const worker = new Worker(url);
      worker.postMessage({ module });
      worker.onmessage = (event) => this.finished(worker, event.data);
      worker.onerror = (event) => {
        event.preventDefault();
        this.finished(worker, { seq: worker.currentSeq, error: event.message || 'the worker failed' });
      };
      this.workers.push(worker);
      this.idle.push(worker);
    }
    URL.revokeObjectURL(url);
  }

  // A job: {promise (its result, or a rejection with the worker's message),
  // args, started}. A job not yet started can still be changed and moved
  // to the front (promote).
  submit(type, args, { urgent = false } = {}) {
    const job = { seq: (this.seq += 1), type, args, started: false };
    job.promise = new Promise((resolve, reject) => {
      job.resolve = resolve;
      job.reject = reject;
    });
    if (urgent) {
      this.queue.unshift(job);
    } else {
      this.queue.push(job);
    }
    this.next();
    return job;
  }

  run(type, args, options) {
    return this.submit(type, args, options).promise;
  }

  // Moves a waiting job to the front of the queue with more arguments;
  // false when it has started.
  promote(job, args) {
    const at = this.queue.indexOf(job);
    if (at < 0) {
      return false;
    }
    this.queue.splice(at, 1);
    Object.assign(job.args, args);
    this.queue.unshift(job);
    return true;
  }

  next() {
    while (this.idle.length > 0 && this.queue.length > 0) {
      const worker = this.idle.pop();
      const job = this.queue.shift();
      job.started = true;
      this.pending.set(job.seq, job);
      worker.currentSeq = job.seq;
      worker.postMessage({ seq: job.seq, type: job.type, args: job.args });
    }
  }

  finished(worker, { seq, result, error }) {
    const job = this.pending.get(seq);
    this.pending.delete(seq);
    worker.currentSeq = undefined;
    this.idle.push(worker);
    if (job) {
      if (error !== undefined) {
        job.reject(new Error(error));
      } else {
        job.resolve(result);
      }
    }
    this.next();
  }

  // Ends every worker; jobs not finished are rejected with Cancelled.
  close() {
    for (const worker of this.workers) {
      worker.terminate();
    }
    for (const job of [...this.queue, ...this.pending.values()]) {
      job.reject(new Cancelled());
    }
    this.workers = [];
    this.idle = [];
    this.queue = [];
    this.pending.clear();
  }
}
