// Twilio's Media Streams messages as its documentation gives them: the example messages of "Media Streams -
// WebSocket Messages", https://www.twilio.com/docs/voice/media-streams/websocket-messages (the media
// examples' payloads are abbreviated there, "no+JhoaJjpz..."; here they hold whole base64 of the same
// opening bytes). The fake provider of the telephony tests sends these, with its own payloads and sequence
// numbers where a call needs them.
#pragma once

#include <string>

namespace servertest {

// "An example connected message"
inline const std::string kTwilioConnected = R"({
  "event": "connected",
  "protocol": "Call",
  "version": "1.0.0"
})";

// "An example start message"
inline const std::string kTwilioStart = R"({
  "event": "start",
  "sequenceNumber": "1",
  "start": {
    "accountSid": "ACXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX",
    "streamSid": "MZXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX",
    "callSid": "CAXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX",
    "tracks": ["inbound"],
    "mediaFormat": {
      "encoding": "audio/x-mulaw",
      "sampleRate": 8000,
      "channels": 1
    },
    "customParameters": {
      "FirstName": "Jane",
      "LastName": "Doe",
      "RemoteParty": "Bob"
    }
  },
  "streamSid": "MZXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX"
})";

inline const std::string kTwilioStreamSid = "MZXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX";

// "An example inbound media message" (payload completed: "no+JhoaJjpzS" is whole base64 of 9 bytes)
inline const std::string kTwilioInboundMedia = R"({
  "event": "media",
  "sequenceNumber": "4",
  "media": {
    "track": "inbound",
    "chunk": "2",
    "timestamp": "5",
    "payload": "no+JhoaJjpzS"
  },
  "streamSid": "MZXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX"
})";

// "An example dtmf message"
inline const std::string kTwilioDtmf = R"({
  "event": "dtmf",
  "streamSid": "MZXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX",
  "sequenceNumber": "5",
  "dtmf": {
    "track": "inbound_track",
    "digit": "1"
  }
})";

// "An example mark message"
inline const std::string kTwilioMark = R"({
  "event": "mark",
  "sequenceNumber": "4",
  "streamSid": "MZXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX",
  "mark": {
    "name": "my label"
  }
})";

// "An example stop message"
inline const std::string kTwilioStop = R"({
  "event": "stop",
  "sequenceNumber": "5",
  "stop": {
    "accountSid": "ACXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX",
    "callSid": "CAXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX"
  },
  "streamSid": "MZXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX"
})";

// Messages to Twilio: "Send a Media Message", "Send a Mark Message", "Send a Clear Message" (the payload
// of the media example, "a3242sa...", is abbreviated there; this one is whole).
inline const std::string kTwilioSendMedia = R"({"event":"media","streamSid":"MZXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX","media":{"payload":"a3242sa3"}})";
inline const std::string kTwilioSendMark = R"({"event":"mark","streamSid":"MZXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX","mark":{"name":"my label"}})";
inline const std::string kTwilioSendClear = R"({"event":"clear","streamSid":"MZXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX"})";

}  // namespace servertest
