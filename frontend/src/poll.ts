// One repeating call. A round never starts while the previous one runs
// (unless overlap is allowed); a hidden window pauses the poll unless it
// keeps running hidden, and showing the window runs one round at once
// rather than the missed ones.
export interface PollOptions {
  name: string;
  periodMs: () => number;
  run: () => Promise<void>;
  active: () => boolean;
  whileHidden?: boolean;
  overlap?: boolean;
  // Time of the next round counts from the end of the last (fleet task).
  afterAnswer?: boolean;
}

export class Poll {
  private timer: ReturnType<typeof setTimeout> | null = null;
  private running = false;
  private started = false;

  constructor(private readonly o: PollOptions) {}

  get name(): string {
    return this.o.name;
  }

  start(runNow: boolean): void {
    this.started = true;
    if (runNow) void this.round();
    else this.schedule();
  }

  stop(): void {
    this.started = false;
    this.cancel();
  }

  // A round now, unless one is running.
  kick(): void {
    if (!this.started) return;
    void this.round();
  }

  visibility(visible: boolean): void {
    if (!this.started || this.o.whileHidden) return;
    if (visible) void this.round();
    else this.cancel();
  }

  private cancel(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  private schedule(): void {
    this.cancel();
    if (!this.started) return;
    const period = this.o.periodMs();
    if (period <= 0) return;
    this.timer = setTimeout(() => {
      this.timer = null;
      void this.round();
    }, period);
  }

  private async round(): Promise<void> {
    if (!this.started) return;
    if (!this.o.whileHidden && document.visibilityState === "hidden") return;
    if (this.running && !this.o.overlap) return;
    if (this.o.overlap) this.schedule();
    if (!this.o.active()) {
      if (!this.o.overlap) this.schedule();
      return;
    }
    this.running = true;
    try {
      await this.o.run();
    } finally {
      this.running = false;
      if (!this.o.overlap) this.schedule();
    }
  }
}
