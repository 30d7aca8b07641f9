// A few workers (worker.js), each given one job at a time; jobs wait in a
// queue, the ones the user waits for (the image on screen, a download) at its
// front.
import workerSource from 'worker-source';

export class WorkerPool {
  constructor(size) {
    // The worker's code travels inside the page's own script, so that the
    // page needs no second file and runs from any folder.
    const url = URL.createObjectURL(new Blob([workerSource], { type: 'text/javascript' }));
    this.idle = [];
    this.queue = [];
    this.pending = new Map();
    this.seq = 0;
    for (let i = 0; i < size; i += 1) {
      const worker = new Worker(url);
      worker.onmessage = (event) => this.finished(worker, event.data);
      worker.onerror = (event) => {
        event.preventDefault();
        this.finished(worker, { seq: worker.currentSeq, error: event.message || 'the worker failed' });
      };
      this.idle.push(worker);
    }
  }

  // The result of the job, or a rejection with the worker's message.
  run(type, args, { urgent = false } = {}) {
    return new Promise((resolve, reject) => {
      const job = { seq: (this.seq += 1), type, args, resolve, reject };
      if (urgent) {
        this.queue.unshift(job);
      } else {
        this.queue.push(job);
      }
      this.next();
    });
  }

  next() {
    while (this.idle.length > 0 && this.queue.length > 0) {
      const worker = this.idle.pop();
      const job = this.queue.shift();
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
}
