import { render } from 'preact';
import './styles.css';
import { applyPrefs } from './prefs.js';
import { App } from './App.jsx';
import { recordStore } from './stores/page.js';
import { connectLive } from './live.js';

applyPrefs();
connectLive(recordStore);
render(<App />, document.getElementById('app'));
