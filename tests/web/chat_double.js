// A stand-in for an OpenAI-compatible chat service and a local Ollama server, for the browser
// tests: listens on a free loopback port, records every request and answers chat calls as the
// current script says.
//
//   const chat = await start_chat_double();
//   chat.script((call) => ({status: 200, body: completion('OK'), delay_ms: 0}));
//   chat.root  // "http://127.0.0.1:PORT", the AI base URL or the Ollama root
//   chat.calls // [{path, authorization, body, prompt}]

import http from 'node:http';

// A completion whose first choice says `content`, with token counts.
export function completion(content, prompt_tokens = 0, completion_tokens = 0) {
  return JSON.stringify({
    id: 'chatcmpl-test',
    object: 'chat.completion',
    choices: [{index: 0, message: {role: 'assistant', content}, finish_reason: 'stop'}],
    usage: {prompt_tokens, completion_tokens, total_tokens: prompt_tokens + completion_tokens},
  });
}

// The "[i] line" entries of a text-batch prompt, in order.
export function batch_lines(prompt) {
  const at = prompt.indexOf('\n用户文本:\n');
  if (at < 0) return [];
  return prompt.slice(at + '\n用户文本:\n'.length).split('\n')
    .map((line) => /^\[\d+\] (.*)$/.exec(line)?.[1])
    .filter((line) => line !== undefined);
}

export async function start_chat_double() {
  const calls = [];
  const waiting = new Set();
  let script = () => ({status: 200, body: completion('OK')});
  let tags = {status: 200, body: JSON.stringify({models: []})};

  const server = http.createServer((req, res) => {
    let raw = '';
    req.setEncoding('utf8');
    req.on('data', (chunk) => { raw += chunk; });
    req.on('end', () => {
      if (req.method === 'GET' && req.url === '/api/tags') {
        res.writeHead(tags.status, {'Content-Type': 'application/json'});
        res.end(tags.body);
        return;
      }
      let body = null;
      try {
        body = JSON.parse(raw);
      } catch {
        // recorded as null
      }
      const call = {path: req.url, authorization: req.headers.authorization, body,
        prompt: body?.messages?.[0]?.content ?? ''};
      calls.push(call);
      const reply = script(call);
      const send = () => {
        waiting.delete(timer);
        res.writeHead(reply.status ?? 200, {'Content-Type': 'application/json'});
        res.end(reply.body ?? '');
      };
      // a reply that never comes is held until the double stops
      const timer = reply.never ? null : setTimeout(send, reply.delay_ms ?? 0);
      if (timer) waiting.add(timer);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const root = `http://127.0.0.1:${server.address().port}`;
  return {
    root,
    calls,
    script(fn) {
      script = fn;
    },
    tags(status, body) {
      tags = {status, body};
    },
    async stop() {
      for (const timer of waiting) clearTimeout(timer);
      server.closeAllConnections();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}
