// The page's side of a conversation (see docs/protocol.md): microphone frames to the server, the agent's
// voice to the player, the conversation's events into the log.
'use strict';

const $ = (id) => document.getElementById(id);
const ui = { start: $('start'), status: $('status'), level: $('level'), log: $('log'),
  language: $('language'), first: $('first'), token: $('token') };

// Figures a test (or a curious person in the console) can read.
window.voiceStats = { state: 'idle', receivedSamples: 0, playedSamples: 0, turns: 0 };

let session = null;

const params = new URLSearchParams(location.search);
if (params.get('token')) ui.token.value = params.get('token');
if (params.get('language')) ui.language.value = params.get('language');
if (params.get('first')) ui.first.value = params.get('first');

function setStatus(text) { ui.status.textContent = text; }

function add(kind, text) {
  const li = document.createElement('li');
  li.className = 'msg ' + kind;
  li.textContent = text;
  ui.log.appendChild(li);
  li.scrollIntoView({ block: 'end', behavior: 'smooth' });
  return li;
}

function pcmToFloat(buffer) {
  const pcm = new Int16Array(buffer);
  const out = new Float32Array(pcm.length);
  for (let i = 0; i < pcm.length; i++) out[i] = pcm[i] / 0x8000;
  return out;
}

async function start() {
  ui.start.disabled = true;
  setStatus('Asking for the microphone...');
  const s = { generation: 0, lastAgent: null, partial: null };
  session = s;
  try {
    s.stream = await navigator.mediaDevices.getUserMedia({
      audio: { channelCount: 1, echoCancellation: true, noiseSuppression: true, autoGainControl: true },
    });
    s.ctx = new AudioContext({ latencyHint: 'interactive' });
    await s.ctx.audioWorklet.addModule('capture-worklet.js');
    await s.ctx.audioWorklet.addModule('playback-worklet.js');
    await s.ctx.resume();
  } catch (err) {
    stop('Microphone unavailable: ' + err.message);
    return;
  }

  const query = ui.token.value ? '?token=' + encodeURIComponent(ui.token.value) : '';
  const scheme = location.protocol === 'https:' ? 'wss://' : 'ws://';
  const ws = new WebSocket(scheme + location.host + '/ws' + query);
  ws.binaryType = 'arraybuffer';
  s.ws = ws;
  setStatus('Connecting...');

  ws.onopen = () => {
    const start = { type: 'start', sampleRate: s.ctx.sampleRate };
    if (ui.language.value) start.language = ui.language.value;
    if (ui.first.value) start.firstSpeaker = ui.first.value;
    ws.send(JSON.stringify(start));
  };
  ws.onmessage = (e) => (typeof e.data === 'string' ? onEvent(s, JSON.parse(e.data)) : onAudio(s, e.data));
  ws.onclose = (e) => {
    if (session !== s) return;
    stop(e.code === 1000 || e.code === 1005 ? 'Conversation ended' + (e.reason ? ': ' + e.reason : '.')
      : 'Connection closed (' + e.code + (e.reason ? ': ' + e.reason : '') + ').');
  };
}

function begin(s, started) {
  const source = s.ctx.createMediaStreamSource(s.stream);
  s.capture = new AudioWorkletNode(s.ctx, 'capture-processor');
  s.capture.port.onmessage = (e) => {
    ui.level.style.width = Math.min(100, Math.sqrt(e.data.rms) * 180) + '%';
    if (s.ws.readyState === WebSocket.OPEN) s.ws.send(e.data.pcm);
  };
  source.connect(s.capture);
  s.player = new AudioWorkletNode(s.ctx, 'playback-processor', { outputChannelCount: [1] });
  s.player.port.onmessage = (e) => {
    window.voiceStats.playedSamples += e.data.audio;
    if (s.ws.readyState === WebSocket.OPEN) {
      s.ws.send(JSON.stringify({ type: 'played', generation: s.generation, audio: e.data.audio, silence: e.data.silence }));
    }
  };
  s.player.connect(s.ctx.destination);
  window.voiceStats.state = 'live';
  ui.start.textContent = 'Stop';
  ui.start.classList.add('live');
  ui.start.disabled = false;
  setStatus('Listening (' + started.language + ')...');
}

function onAudio(s, buffer) {
  if (!s.player) return;
  const chunk = pcmToFloat(buffer);
  window.voiceStats.receivedSamples += chunk.length;
  s.player.port.postMessage({ chunk }, [chunk.buffer]);
}

function onEvent(s, e) {
  const text = typeof e.data === 'string' ? e.data : '';
  switch (e.type) {
    case 'started': begin(s, e); break;
    case 'USER_SPEAKING':
      s.player.port.postMessage({ paused: true });
      setStatus('Hearing you...');
      break;
    case 'USER_STOPPED': setStatus('Transcribing...'); break;
    case 'TRANSCRIPT_PARTIAL':
      if (!s.partial) s.partial = add('user partial', '');
      s.partial.textContent = text;
      break;
    case 'TRANSCRIPT_FINAL':
      s.player.port.postMessage({ clear: true });
      if (s.partial) { s.partial.remove(); s.partial = null; }
      add('user', text);
      break;
    case 'BOT_THINKING': setStatus('Thinking...'); break;
    case 'TOOL_CALL': add('tool', '🛠 ' + e.data.name + '(' + e.data.arguments + ')'); break;
    case 'BOT_RESPONSE': s.lastAgent = add('agent', text); break;
    case 'BOT_SPEAKING':
    case 'BOT_RESUMED':
    case 'TURN_INCOMPLETE':
      s.player.port.postMessage({ paused: false });
      setStatus(e.type === 'TURN_INCOMPLETE' ? 'Waiting for you to finish...' : 'Speaking...');
      break;
    case 'INTERRUPTED':
      s.generation = e.generation || s.generation;
      s.player.port.postMessage({ clear: true, paused: false });
      add('note', 'interrupted');
      break;
    case 'LATENCY': {
      window.voiceStats.turns++;
      const d = e.data;
      const line = 'reply after ' + d.response_gap_ms + ' ms · stt ' + d.stt_ms + ' ms · model ' + d.llm_ms +
        ' ms · voice ' + d.llm_to_tts_first_ms + ' ms';
      const target = s.lastAgent || add('note', '');
      const span = document.createElement('span');
      span.className = 'latency';
      span.textContent = line;
      target.appendChild(span);
      break;
    }
    case 'ERROR': add('error', text); break;
  }
}

function stop(message) {
  const s = session;
  session = null;
  if (s) {
    if (s.ws && s.ws.readyState <= WebSocket.OPEN) s.ws.close(1000);
    if (s.stream) s.stream.getTracks().forEach((t) => t.stop());
    if (s.ctx) s.ctx.close();
  }
  window.voiceStats.state = 'idle';
  ui.level.style.width = '0';
  ui.start.textContent = 'Start';
  ui.start.classList.remove('live');
  ui.start.disabled = false;
  setStatus(message || 'Stopped.');
}

ui.start.addEventListener('click', () => (session ? stop() : start()));
