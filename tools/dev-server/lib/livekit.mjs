// Access tokens for a media server speaking the LiveKit protocol (HS256 JWT
// signed with the server's API secret).
import { createHmac, randomBytes } from 'node:crypto';

const TOKEN_LIFETIME_S = 6 * 60 * 60;

function base64url(data) {
  return Buffer.from(data).toString('base64url');
}

export function mediaRoomName(roomId) {
  return `quillmoor-${roomId}`;
}

// The participant identity is the signalling peer id, a colon and a random
// suffix: the client maps tracks to participants by the text before the colon.
export function createMediaToken({ apiKey, secret }, { peerId, name, roomId }) {
  const now = Math.floor(Date.now() / 1000);
  const header = { alg: 'HS256', typ: 'JWT' };
  const claims = {
    iss: apiKey,
    sub: `${peerId}:${randomBytes(4).toString('hex')}`,
    name,
    nbf: now - 10,
    exp: now + TOKEN_LIFETIME_S,
    jti: randomBytes(8).toString('hex'),
    video: {
      room: mediaRoomName(roomId),
      roomJoin: true,
      canPublish: true,
      canSubscribe: true,
      canPublishData: true,
    },
  };
  const body = `${base64url(JSON.stringify(header))}.${base64url(JSON.stringify(claims))}`;
  const signature = createHmac('sha256', secret).update(body).digest('base64url');
  return `${body}.${signature}`;
}
