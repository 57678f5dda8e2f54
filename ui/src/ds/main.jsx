import { render } from 'preact';
import '../styles.css';
import { applyPrefs } from '../prefs.js';
import { Gallery } from './Gallery.jsx';

applyPrefs();
render(<Gallery />, document.getElementById('app'));
