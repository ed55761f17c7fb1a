import type { FrameSize, FrameState } from './frame';

/** The remote picture as the page holds it: the canvas showing it, its size and the frames drawn. */
export class ScreenState implements FrameState {
  // Set while the session view shows its canvas.
  canvas = $state.raw<HTMLCanvasElement | null>(null);
  frameSize = $state.raw<FrameSize | null>(null);
  // Plain: counting a drawn frame re-renders nothing.
  frameCount = 0;
}
