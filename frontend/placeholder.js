'use strict';
// Stands in for the application script until the front end lands: one call
// into the bound object, its answer shown as text.
(async () => {
  const answer = document.getElementById('answer');
  if (!window.App || typeof window.App.Version !== 'function') {
    answer.textContent = 'Open the desktop application to use this action.';
    return;
  }
  try {
    const info = await window.App.Version();
    answer.textContent = `${info.name} ${info.version}`;
  } catch (e) {
    answer.classList.add('error');
    answer.textContent = e instanceof Error ? e.message : String(e);
  }
})();
