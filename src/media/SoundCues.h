// The program's own short sounds: key tones, the click of the call button, the ring-back cue.
#pragma once

namespace tellaro {

// Plays the WAVE resource with that id (315-327, 329) on the default output device,
// asynchronously; a cue started while another plays stops the earlier one.
void playWaveResource(int id);

}  // namespace tellaro
