// Bloom for a WebGL that rasterizes on the processor. The library's bloom pass
// blurs in half-float targets from half the view size and blends its result in
// a pass of its own; on such a renderer that is most of a frame. This one runs
// the same chain of five blurs from a quarter of the view size, with kernels
// halved so that each blur keeps its width on screen, and hands its result to
// the output pass, which adds it while it converts the picture for the screen.
import { ColorManagement, SRGBTransfer, ShaderMaterial, Vector2, type Texture, type WebGLRenderTarget, type WebGLRenderer } from 'three';
import { UnrealBloomPass } from 'three/examples/jsm/postprocessing/UnrealBloomPass.js';
import { FullScreenQuad, Pass } from 'three/examples/jsm/postprocessing/Pass.js';

/** A blur kernel of the library's chain, for a chain at half its resolution. */
export function leanKernel(radius: number): number {
  return Math.max(2, Math.ceil(radius / 2));
}

// Four bilinear taps cover the 4 × 4 pixels under one target texel, each tap
// thresholded as the library thresholds its 2 × 2 average: a small star is
// neither skipped nor flickers as it moves.
const brightShader = `
  uniform sampler2D tDiffuse;
  uniform vec2 texel;
  uniform vec3 defaultColor;
  uniform float defaultOpacity;
  uniform float luminosityThreshold;
  uniform float smoothWidth;
  varying vec2 vUv;
  vec4 bright(vec2 uv) {
    vec4 t = texture2D(tDiffuse, uv);
    float a = smoothstep(luminosityThreshold, luminosityThreshold + smoothWidth, luminance(t.rgb));
    return mix(vec4(defaultColor, defaultOpacity), t, a);
  }
  void main() {
    gl_FragColor = 0.25 * (bright(vUv - texel) + bright(vUv + vec2(texel.x, -texel.y))
      + bright(vUv + vec2(-texel.x, texel.y)) + bright(vUv + texel));
  }`;

const ACROSS = new Vector2(1, 0);
const DOWN = new Vector2(0, 1);

export class LeanBloomPass extends UnrealBloomPass {
  private readonly texel = { value: new Vector2(1, 1) };

  constructor(resolution: Vector2, strength: number, radius: number, threshold: number) {
    super(resolution.clone().multiplyScalar(0.5), strength, radius, threshold);
    this.materialHighPassFilter.dispose();
    this.materialHighPassFilter = new ShaderMaterial({
      uniforms: { ...(this.highPassUniforms as Record<string, { value: unknown }>), texel: this.texel },
      vertexShader: `varying vec2 vUv; void main() { vUv = uv; gl_Position = projectionMatrix * modelViewMatrix * vec4(position, 1.0); }`,
      fragmentShader: brightShader,
    });
    this.texel.value.set(1 / Math.max(1, resolution.x), 1 / Math.max(1, resolution.y));
  }

  /** The blurred glow at a quarter of the view size, for the output pass to add. */
  get glow(): Texture {
    return this.renderTargetsHorizontal[0].texture;
  }

  setSize(width: number, height: number): void {
    super.setSize(width / 2, height / 2);
    this.texel.value.set(1 / Math.max(1, width), 1 / Math.max(1, height));
  }

  // The library builds its five blur materials through this during construction.
  _getSeparableBlurMaterial(kernelRadius: number): ShaderMaterial {
    return (UnrealBloomPass.prototype as unknown as { _getSeparableBlurMaterial: (r: number) => ShaderMaterial })._getSeparableBlurMaterial.call(
      this,
      leanKernel(kernelRadius),
    );
  }

  render(renderer: WebGLRenderer, _writeBuffer: WebGLRenderTarget, readBuffer: WebGLRenderTarget): void {
    const self = this as unknown as {
      _fsQuad: { material: unknown; render: (r: WebGLRenderer) => void };
      _oldClearColor: import('three').Color;
    };
    const uniforms = this.highPassUniforms as Record<string, { value: unknown }>;
    renderer.getClearColor(self._oldClearColor);
    const oldAlpha = renderer.getClearAlpha();
    const oldAutoClear = renderer.autoClear;
    renderer.autoClear = false;
    renderer.setClearColor(this.clearColor, 0);

    uniforms.tDiffuse.value = readBuffer.texture;
    uniforms.luminosityThreshold.value = this.threshold;
    self._fsQuad.material = this.materialHighPassFilter;
    renderer.setRenderTarget(this.renderTargetBright);
    renderer.clear();
    self._fsQuad.render(renderer);

    let input = this.renderTargetBright;
    for (let i = 0; i < this.nMips; i++) {
      const blur = this.separableBlurMaterials[i];
      self._fsQuad.material = blur;
      blur.uniforms.colorTexture.value = input.texture;
      blur.uniforms.direction.value = ACROSS;
      renderer.setRenderTarget(this.renderTargetsHorizontal[i]);
      renderer.clear();
      self._fsQuad.render(renderer);
      blur.uniforms.colorTexture.value = this.renderTargetsHorizontal[i].texture;
      blur.uniforms.direction.value = DOWN;
      renderer.setRenderTarget(this.renderTargetsVertical[i]);
      renderer.clear();
      self._fsQuad.render(renderer);
      input = this.renderTargetsVertical[i];
    }

    this.compositeMaterial.uniforms.bloomStrength.value = this.strength;
    this.compositeMaterial.uniforms.bloomRadius.value = this.radius;
    this.compositeMaterial.uniforms.bloomTintColors.value = this.bloomTintColors;
    self._fsQuad.material = this.compositeMaterial;
    renderer.setRenderTarget(this.renderTargetsHorizontal[0]);
    renderer.clear();
    self._fsQuad.render(renderer);

    renderer.setClearColor(self._oldClearColor, oldAlpha);
    renderer.autoClear = oldAutoClear;
  }
}

/**
 * The output pass with the glow added before its tone mapping and colour
 * space. The picture is read with one texel fetch per pixel: the target is the
 * screen's size, and a filtered read of an sRGB target costs a software
 * rasterizer four decoded texels. For an sRGB screen the encoding is three
 * square roots instead of a power per channel (within 0.4 of a step in 8 bits):
 * on such a rasterizer the power was a third of the pass.
 */
export class GlowOutputPass extends Pass {
  readonly material: ShaderMaterial;
  private readonly quad: FullScreenQuad;

  constructor(glow: Texture) {
    super();
    this.needsSwap = false;
    this.material = new ShaderMaterial({
      uniforms: { tDiffuse: { value: null }, tGlow: { value: glow } },
      vertexShader: `varying vec2 vUv; void main() { vUv = uv; gl_Position = projectionMatrix * modelViewMatrix * vec4(position, 1.0); }`,
      fragmentShader: `
        uniform sampler2D tDiffuse;
        uniform sampler2D tGlow;
        varying vec2 vUv;
        vec3 srgbEncode(vec3 c) {
          vec3 s1 = sqrt(c);
          vec3 s2 = sqrt(s1);
          vec3 s3 = sqrt(s2);
          return mix(12.92 * c, 0.585122381 * s1 + 0.783140355 * s2 - 0.368262736 * s3, step(0.0031308, c));
        }
        void main() {
          gl_FragColor = texelFetch(tDiffuse, ivec2(gl_FragCoord.xy), 0);
          gl_FragColor.rgb += texture2D(tGlow, vUv).rgb;
          #include <tonemapping_fragment>
          #ifdef SRGB_SCREEN
          gl_FragColor.rgb = srgbEncode(clamp(gl_FragColor.rgb, 0.0, 1.0));
          #else
          #include <colorspace_fragment>
          #endif
        }`,
      depthTest: false,
      depthWrite: false,
    });
    this.quad = new FullScreenQuad(this.material);
  }

  render(renderer: WebGLRenderer, writeBuffer: WebGLRenderTarget, readBuffer: WebGLRenderTarget): void {
    const srgb = this.renderToScreen && ColorManagement.getTransfer(renderer.outputColorSpace) === SRGBTransfer;
    if (srgb !== ('SRGB_SCREEN' in this.material.defines)) {
      if (srgb) this.material.defines.SRGB_SCREEN = '';
      else delete this.material.defines.SRGB_SCREEN;
      this.material.needsUpdate = true;
    }
    this.material.uniforms.tDiffuse.value = readBuffer.texture;
    renderer.setRenderTarget(this.renderToScreen ? null : writeBuffer);
    this.quad.render(renderer);
  }

  dispose(): void {
    this.material.dispose();
    this.quad.dispose();
  }
}
