// Which screen the page shows for its state, and for which pairing: the welcome screen without
// a pairing to show or while another computer is being added, the confirmation of a pairing
// not yet confirmed nor requested, else the computer's card (whose topic is then followed).
// Pure; no DOM, so node tests it.

// The pairing of the computer shown (`current` is its key id), or null.
export function shownPairing({ pairings, current }) {
  return pairings.find((p) => p.keyID === current) ?? null;
}

// { screen: 'welcome' | 'confirm' | 'computer', pairing } for the page's state.
export function screenOf(state) {
  const pairing = shownPairing(state);
  if (!pairing || state.adding) return { screen: 'welcome', pairing };
  if (!pairing.confirmed && !pairing.requested) return { screen: 'confirm', pairing };
  return { screen: 'computer', pairing };
}
