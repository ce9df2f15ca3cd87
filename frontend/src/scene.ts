// The network view's three-dimensional scene: nodes on a ring around the
// console, links as lines.
import * as THREE from "three";
import type { NetworkTopology } from "../../internal/desktop/bindings/access";

export interface Scene {
  draw(t: NetworkTopology): void;
  dispose(): void;
  // Geometries the renderer holds on the GPU now.
  geometries(): number;
}

export function createScene(host: HTMLElement): Scene {
  const renderer = new THREE.WebGLRenderer({ antialias: true });
  const width = host.clientWidth || 640;
  const height = 320;
  renderer.setSize(width, height);
  host.appendChild(renderer.domElement);
  const scene = new THREE.Scene();
  const camera = new THREE.PerspectiveCamera(50, width / height, 0.1, 100);
  camera.position.set(0, 6, 12);
  camera.lookAt(0, 0, 0);
  const group = new THREE.Group();
  scene.add(group);
  const geometry = new THREE.SphereGeometry(0.25, 16, 12);
  const colours: Record<string, number> = { console: 0x4fa3ff, relay: 0xffb347, device: 0x7ddc7d };
  // One material per colour for the life of the scene; a redraw frees the
  // links it replaces, so redrawing holds no more than one drawing.
  const meshMaterials = new Map<number, THREE.MeshBasicMaterial>();
  const lineMaterials = new Map<number, THREE.LineBasicMaterial>();
  const meshMaterial = (c: number): THREE.MeshBasicMaterial => {
    let m = meshMaterials.get(c);
    if (!m) meshMaterials.set(c, (m = new THREE.MeshBasicMaterial({ color: c })));
    return m;
  };
  const lineMaterial = (c: number): THREE.LineBasicMaterial => {
    let m = lineMaterials.get(c);
    if (!m) lineMaterials.set(c, (m = new THREE.LineBasicMaterial({ color: c })));
    return m;
  };
  const freeLinks = (): void => {
    for (const child of group.children) if (child instanceof THREE.Line) child.geometry.dispose();
    group.clear();
  };
  return {
    draw(topo) {
      freeLinks();
      const nodes = topo.nodes ?? [];
      const where = new Map<string, THREE.Vector3>();
      nodes.forEach((n, i) => {
        const a = (i / Math.max(nodes.length, 1)) * Math.PI * 2;
        const r = n.kind === "console" ? 0 : n.kind === "relay" ? 2.5 : 5;
        const p = new THREE.Vector3(Math.cos(a) * r, 0, Math.sin(a) * r);
        where.set(n.id, p);
        const m = new THREE.Mesh(geometry, meshMaterial(colours[n.kind] ?? 0xcccccc));
        m.position.copy(p);
        group.add(m);
      });
      for (const l of topo.links ?? []) {
        const a = where.get(l.source);
        const b = where.get(l.target);
        if (!a || !b) continue;
        const g = new THREE.BufferGeometry().setFromPoints([a, b]);
        group.add(new THREE.Line(g, lineMaterial(l.state === "ok" ? 0x7ddc7d : 0xff6b6b)));
      }
      renderer.render(scene, camera);
    },
    geometries: () => renderer.info.memory.geometries,
    dispose() {
      freeLinks();
      geometry.dispose();
      for (const m of [...meshMaterials.values(), ...lineMaterials.values()]) m.dispose();
      renderer.dispose();
      renderer.domElement.remove();
    },
  };
}
