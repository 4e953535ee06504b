// Runs on the audio rendering thread: plays the agent's voice from a queue of float chunks, and reports
// about every 100 ms how many samples of voice and of silence it played (the server's echo check and
// latency figures follow the real playback through these reports).
//
// Messages in: {chunk: Float32Array} queues audio; {clear: true} drops everything queued (barge-in, new
// turn); {paused: bool} holds playback without dropping (the user started speaking).
// Messages out: {audio, silence} counts since the previous report.
class PlaybackProcessor extends AudioWorkletProcessor {
  constructor() {
    super();
    this.queue = [];
    this.offset = 0;  // into queue[0]
    this.paused = false;
    this.audio = 0;
    this.silence = 0;
    this.reportEvery = Math.round(sampleRate / 10);
    this.port.onmessage = (e) => {
      const m = e.data;
      if (m.chunk) this.queue.push(m.chunk);
      if (m.clear) { this.queue = []; this.offset = 0; }
      if (m.paused !== undefined) this.paused = m.paused;
    };
  }

  process(inputs, outputs) {
    const out = outputs[0][0];
    let i = 0;
    if (!this.paused) {
      while (i < out.length && this.queue.length > 0) {
        const chunk = this.queue[0];
        const n = Math.min(out.length - i, chunk.length - this.offset);
        out.set(chunk.subarray(this.offset, this.offset + n), i);
        i += n;
        this.offset += n;
        if (this.offset === chunk.length) { this.queue.shift(); this.offset = 0; }
      }
    }
    this.audio += i;
    out.fill(0, i);
    this.silence += out.length - i;
    for (let c = 1; c < outputs[0].length; c++) outputs[0][c].set(out);
    if (this.audio + this.silence >= this.reportEvery) {
      this.port.postMessage({ audio: this.audio, silence: this.silence });
      this.audio = 0;
      this.silence = 0;
    }
    return true;
  }
}

registerProcessor('playback-processor', PlaybackProcessor);
