// The network view's three-dimensional scene: nodes on a ring around the
// console, links as lines. A frame is one render: the nodes are one
// instanced mesh, and the links are built only when the layout changes.
import * as THREE from "three";
import type { NetworkTopology } from "../../internal/desktop/bindings/access";

export interface Scene {
  draw(t: NetworkTopology): void;
  dispose(): void;
  // Geometries the renderer holds on the GPU now.
  geometries(): number;
}

// Node kinds and link states as the console names them: "control" is this
// console, "agent" a device; a link is up only when "connected".
const COLOURS: Record<string, number> = { control: 0x4fa3ff, relay: 0xffb347, agent: 0x7ddc7d };
const LINK_UP = "connected";
const LINK_OK = 0x7ddc7d;
const LINK_DOWN = 0xff6b6b;

function radius(kind: string): number {
  return kind === "control" ? 0 : kind === "relay" ? 2.5 : 5;
}

// What decides the drawing: the nodes' order and kinds, the links' ends and
// states. The same key draws the same picture, so nothing is rebuilt.
function layoutKey(topo: NetworkTopology): string {
  let key = "";
  for (const n of topo.nodes ?? []) key += `${n.id}\u0000${n.kind}\u0001`;
  key += "\u0002";
  for (const l of topo.links ?? []) key += `${l.source}\u0000${l.target}\u0000${l.state === LINK_UP ? 1 : 0}\u0001`;
  return key;
}

export function createScene(host: HTMLElement): Scene {
  // An opaque canvas in the theme's background: the window composites it
  // without blending, which software rendering feels every frame.
  const renderer = new THREE.WebGLRenderer({ antialias: false, alpha: false, powerPreference: "high-performance" });
  renderer.setPixelRatio(1);
  const bg = getComputedStyle(host).getPropertyValue("--bg").trim();
  renderer.setClearColor(bg ? new THREE.Color(bg) : 0x202226);
  const width = host.clientWidth || 640;
  const height = 320;
  renderer.setSize(width, height);
  host.appendChild(renderer.domElement);
  const scene = new THREE.Scene();
  scene.matrixWorldAutoUpdate = false;
  const camera = new THREE.PerspectiveCamera(50, width / height, 0.1, 100);
  camera.position.set(0, 6, 12);
  camera.lookAt(0, 0, 0);
  camera.updateMatrixWorld();
  const links = new THREE.Group();
  scene.add(links);
  // A node is about a dozen pixels across: more facets cost vertex work in
  // software rendering and show nothing.
  const geometry = new THREE.SphereGeometry(0.25, 10, 6);
  const nodeMaterial = new THREE.MeshBasicMaterial({ color: 0xffffff });
  const lineMaterials = new Map<number, THREE.LineBasicMaterial>();
  const lineMaterial = (c: number): THREE.LineBasicMaterial => {
    let m = lineMaterials.get(c);
    if (!m) lineMaterials.set(c, (m = new THREE.LineBasicMaterial({ color: c })));
    return m;
  };
  // Grows to the largest topology seen; the sphere's geometry is shared.
  let nodes: THREE.InstancedMesh | null = null;
  let key: string | null = null;
  const matrix = new THREE.Matrix4();
  const colour = new THREE.Color();

  const freeLinks = (): void => {
    for (const child of links.children) if (child instanceof THREE.Line) child.geometry.dispose();
    links.clear();
  };
  const build = (topo: NetworkTopology): void => {
    freeLinks();
    const list = topo.nodes ?? [];
    if (!nodes || nodes.instanceMatrix.count < list.length) {
      if (nodes) {
        scene.remove(nodes);
        nodes.dispose();
      }
      nodes = new THREE.InstancedMesh(geometry, nodeMaterial, Math.max(list.length, 16));
      nodes.frustumCulled = false;
      scene.add(nodes);
    }
    const where = new Map<string, THREE.Vector3>();
    list.forEach((n, i) => {
      const a = (i / Math.max(list.length, 1)) * Math.PI * 2;
      const r = radius(n.kind);
      const p = new THREE.Vector3(Math.cos(a) * r, 0, Math.sin(a) * r);
      where.set(n.id, p);
      nodes?.setMatrixAt(i, matrix.makeTranslation(p.x, p.y, p.z));
      nodes?.setColorAt(i, colour.setHex(COLOURS[n.kind] ?? 0xcccccc));
    });
    nodes.count = list.length;
    nodes.instanceMatrix.needsUpdate = true;
    if (nodes.instanceColor) nodes.instanceColor.needsUpdate = true;
    for (const l of topo.links ?? []) {
      const a = where.get(l.source);
      const b = where.get(l.target);
      if (!a || !b) continue;
      const g = new THREE.BufferGeometry().setFromPoints([a, b]);
      const line = new THREE.Line(g, lineMaterial(l.state === LINK_UP ? LINK_OK : LINK_DOWN));
      line.frustumCulled = false;
      links.add(line);
    }
    scene.updateMatrixWorld(true);
  };
  return {
    draw(topo) {
      const next = layoutKey(topo);
      if (next !== key) {
        build(topo);
        key = next;
      }
      renderer.render(scene, camera);
    },
    geometries: () => renderer.info.memory.geometries,
    dispose() {
      freeLinks();
      nodes?.dispose();
      geometry.dispose();
      nodeMaterial.dispose();
      for (const m of lineMaterials.values()) m.dispose();
      renderer.dispose();
      renderer.domElement.remove();
    },
  };
}
